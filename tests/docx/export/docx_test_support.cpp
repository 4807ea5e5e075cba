/*
 * Builds inputs for the DOCX export tests and reads their results back. Fixtures come from JSON
 * text, computed gradients and a hand-written package; results are checked by unzipping the bytes,
 * by running xmllint or pandoc, and by reducing TeX to a comparable token string. The external
 * checks share one path: shell_quote wraps an argument, run_tool runs the command line, and the
 * caller judges the exit code. Several helpers record a non-fatal test failure and return an empty
 * result, so the calling test goes on.
 */
#include "docx/export/docx_test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <tuple>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include "docx/export/package/package_writer.h"
#include "support/temp_dir.h"
#include "support/test_jpeg.h"
#include "math/latex_omml.h"
#include "utils/image.h"

namespace papyrel::docx::testing {

namespace fs = std::filesystem;

DocxExportRun text_run(std::string text) {
  DocxExportRun r;
  r.text = std::move(text);
  return r;
}

DocxExportRun math_run(std::string latex, bool display) {
  DocxExportRun r;
  r.math_latex = std::move(latex);
  r.math_display = display;
  return r;
}

std::vector<DocxExportBlock> blocks_from(std::string_view json_text) {
  // Text that is not JSON makes parse throw; JSON that does not describe blocks gives a failed
  // result, which is recorded and turned into an empty list.
  auto blocks = read_docx_blocks(nlohmann::json::parse(json_text));
  EXPECT_TRUE(blocks) << blocks.error();
  return blocks ? std::move(*blocks) : std::vector<DocxExportBlock>{};
}

std::string body_xml(const std::string& document_xml) {
  // The 8 is the length of "<w:body>", which must be present. Without a "<w:sectPr>" the count
  // becomes huge and substr stops at the end of the string.
  const auto begin = document_xml.find("<w:body>") + 8;
  return document_xml.substr(begin, document_xml.find("<w:sectPr>") - begin);
}

namespace {

// `channels` 3 gives RGB (for JPEG), 4 opaque RGBA (for PNG).
std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  // Widening before the multiplication keeps large sizes from wrapping in 32 bits.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
      // The casts keep the low eight bits, so the ramps repeat: x = 37 gives 259, stored as 3.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = 128;
      if (channels == 4) p[3] = 255;
    }
  return pixels;
}

}  // namespace

// The pixels depend on the size alone, which lets a test call this again for the bytes it expects
// in a package.
std::string make_png(std::uint32_t width, std::uint32_t height) {
  auto png = utils::encode_png(gradient(width, height, 4), width, height);
  EXPECT_TRUE(png) << png.error();
  return png ? *png : std::string();
}

std::string make_jpeg(std::uint32_t width, std::uint32_t height) {
  return papyrel::testing::encode_jpeg(gradient(width, height, 3), width, height, papyrel::testing::JpegInput::Rgb);
}

std::map<std::string, std::string> unzip_parts(std::string_view zip_bytes) {
  std::map<std::string, std::string> parts;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it stays the caller's and must live until
  // zip_close.
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    // zip_open_from_source takes over the source only when it succeeds, so after a failed open it
    // still has to be freed here.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return parts;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string data(static_cast<std::size_t>(stat.size), '\0');
    if (file != nullptr) {
      zip_fread(file, data.data(), stat.size);
      zip_fclose(file);
    }
    // A name that occurs twice keeps the data of its later entry.
    parts[stat.name] = std::move(data);
  }
  zip_close(archive);
  zip_error_fini(&error);
  return parts;
}

DocxAssetResolver folder_resolver(fs::path folder, std::string document_id) {
  // Both values move into the closure, so the resolver can outlive this call. For the right id,
  // "assets/a.png" becomes a.png inside the folder; 7 is the length of "assets/".
  return [folder = std::move(folder), document_id = std::move(document_id)](
             const std::string& id, const std::string& asset) -> Result<fs::path> {
    // The image tests look for these error texts inside the notes that replace a picture, so the
    // wording here and there must change together.
    if (id != document_id) return Err("Invalid document id");
    if (!asset.starts_with("assets/")) return Err("Invalid asset path");
    fs::path path = folder / asset.substr(7);
    if (!fs::exists(path)) return Err("Failed to read asset: No such file or directory (os error 2)");
    return path;
  };
}

std::string shell_quote(const std::string& text) {
  // Within single quotes the shell takes everything literally but the quote itself, so each quote
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

ToolResult run_tool(const std::string& command_line) {
  ToolResult result;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  // The output is read to its end first; waiting before that could hang with the child blocked on
  // a full pipe.
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and reports -1, the same as a pipe that could not
  // be opened.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_tool(const std::string& name) {
  return run_tool("command -v " + shell_quote(name) + " >/dev/null 2>&1").exit_code == 0;
}

std::vector<std::string> malformed_xml_parts(std::string_view zip_bytes) {
  std::vector<std::string> bad;
  papyrel::testing::TempDir dir;
  for (const auto& [name, data] : unzip_parts(zip_bytes)) {
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    // One fixed name serves each part in turn, since part names can hold slashes. Where xmllint is
    // not installed, the shell's own non-zero exit code makes every XML part count as malformed.
    const fs::path file = dir / "part.xml";
    papyrel::testing::write_text(file, data);
    if (run_tool("xmllint --noout " + shell_quote(file.string()) + " 2>/dev/null").exit_code != 0)
      bad.push_back(name);
  }
  return bad;
}

std::string word_package_with_body(const std::string& body) {
  // pandoc finds the math prefix only when the root declares it, as our package writer does.
  const std::string ns_w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // `body` goes in unescaped, so it must be well-formed markup that declares any prefix other than
  // w and m itself.
  std::vector<wordml::PackagePart> parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"" + ns_w +
                                "\" xmlns:m=\"" + std::string(math::kOmmlNamespace) + "\"><w:body>" + body +
                                "</w:body></w:document>"},
  };
  auto zipped = wordml::zip_package(parts);
  EXPECT_TRUE(zipped) << zipped.error();
  return zipped ? *zipped : std::string();
}

namespace {

// Braced groups after these commands are their arguments (with this many of them); any other
// group only groups and may go.
const std::map<std::string, int> kArgumentCounts = {
    {"frac", 2},      {"dfrac", 2},     {"tfrac", 2},   {"binom", 2},   {"overset", 2},      {"underset", 2},
    {"genfrac", 6},   {"sqrt", 1},      {"text", 1},    {"mbox", 1},    {"mathrm", 1},       {"mathbf", 1},
    {"mathit", 1},    {"operatorname", 1}, {"overbrace", 1}, {"underbrace", 1}, {"overline", 1}, {"underline", 1},
    {"hat", 1},       {"vec", 1},       {"dot", 1},     {"ddot", 1},    {"bar", 1},          {"tilde", 1},
    {"boxed", 1},     {"phantom", 1},   {"begin", 1},   {"end", 1},     {"mathop", 1},       {"overrightarrow", 1},
    {"mathcal", 1},   {"mathbb", 1},    {"mathfrak", 1}, {"mathsf", 1},  {"mathtt", 1},       {"boldsymbol", 1}};

}  // namespace

// Equivalent TeX: the same tokens once spacing commands, white space, the sizing of \left and
// \right and braces that only group are gone, single-token arguments lose their braces, and
// the delimited matrix environments are spelled as a matrix between delimiters.
std::string equivalent_tex(std::string tex) {
  // A space takes the command's place so that its neighbours do not fuse: \alpha\,x must not turn
  // into \alphax. The lookahead keeps longer command names that merely begin with quad.
  tex = std::regex_replace(tex, std::regex(R"(\\(?:[ ,;:!]|q?quad(?![a-zA-Z])))"), " ");
  tex = std::regex_replace(tex, std::regex(R"(~)"), " ");
  // The lookahead spares commands such as \leftarrow.
  tex = std::regex_replace(tex, std::regex(R"(\\(left|right)(?![a-zA-Z]))"), " ");
  // This runs after \left and \right are gone, so \begin{pmatrix}a\end{pmatrix} and
  // \left(\begin{matrix}a\end{matrix}\right) both end as the same parenthesis, matrix, parenthesis
  // sequence.
  for (const auto& [env, open, close] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"pmatrix", "(", ")"}, {"bmatrix", "[", "]"}, {"Bmatrix", "\\{", "\\}"},
           {"vmatrix", "|", "|"}, {"Vmatrix", "\\|", "\\|"}}) {
    tex = std::regex_replace(tex, std::regex("\\\\begin\\s*\\{" + env + "\\}"), open + "\\begin{matrix}");
    tex = std::regex_replace(tex, std::regex("\\\\end\\s*\\{" + env + "\\}"), "\\end{matrix}" + close);
  }

  // What has to be remembered about a brace until its partner is met. open_token is the index of
  // the "{" in tokens; it stays valid because erasing only touches the innermost group, which lies
  // after those of the groups around it.
  struct Group {
    bool argument;
    int arguments_after;  // arguments the command still takes once this group closes
    std::size_t open_token;
  };
  std::vector<std::string> tokens;
  std::vector<Group> open_groups;
  int pending_arguments = 0;
  bool after_script = false;
  for (std::size_t i = 0; i < tex.size();) {
    const char c = tex[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '\\') {
      std::size_t end = i + 1;
      while (end < tex.size() && std::isalpha(static_cast<unsigned char>(tex[end]))) ++end;
      // A backslash before a non-letter forms a two-character token such as \{ or \\.
      if (end == i + 1 && end < tex.size()) ++end;
      const std::string name = tex.substr(i + 1, end - i - 1);
      tokens.push_back(tex.substr(i, end - i));
      auto args = kArgumentCounts.find(name);
      pending_arguments = args == kArgumentCounts.end() ? 0 : args->second;
      after_script = false;
      i = end;
      continue;
    }
    if (c == '{') {
      const bool argument = after_script || pending_arguments > 0;
      // For \frac{a}{b} the command leaves 2 pending; the first group stores 1 and hands it back
      // when it closes, so the second group counts as an argument too and stores 0.
      open_groups.push_back({argument, pending_arguments > 0 ? pending_arguments - 1 : 0, tokens.size()});
      tokens.push_back("{");
      pending_arguments = 0;
      after_script = false;
      ++i;
      continue;
    }
    if (c == '}' && !open_groups.empty()) {
      const Group group = open_groups.back();
      open_groups.pop_back();
      std::size_t next = i + 1;
      while (next < tex.size() && std::isspace(static_cast<unsigned char>(tex[next]))) ++next;
      // Braces before a script carry meaning: {x+1}^2 raises the sum, while without them only the
      // 1 would be raised.
      const bool scripted = next < tex.size() && (tex[next] == '^' || tex[next] == '_');
      // The "{" and one token are all that was added, so \frac{a}{b} and \frac ab both give "\frac
      // a b ". Nested braces collapse from the inside: {{x}} becomes x.
      if (group.open_token + 2 == tokens.size()) {
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(group.open_token));  // one token needs no braces
      } else if (group.argument || scripted) {
        tokens.push_back("}");  // an argument, or the base of a script
      } else {
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(group.open_token));
      }
      pending_arguments = group.arguments_after;
      ++i;
      continue;
    }
    if ((c == '[' || c == ']') && pending_arguments > 0) {
      tokens.push_back(std::string(1, c));
      ++i;
      continue;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so a multi-byte character stays one
    // token.
    std::size_t end = i + 1;
    while (end < tex.size() && (static_cast<unsigned char>(tex[end]) & 0xC0) == 0x80) ++end;
    tokens.push_back(tex.substr(i, end - i));
    after_script = c == '^' || c == '_';
    pending_arguments = 0;
    i = end;
  }
  std::string out;
  for (const auto& t : tokens) out += t + " ";
  return out;
}

nlohmann::json pandoc_read_docx(const fs::path& docx) {
  auto result = run_tool("pandoc -f docx -t json " + shell_quote(docx.string()) + " 2>/dev/null");
  EXPECT_EQ(result.exit_code, 0) << "pandoc could not read " << docx;
  // An empty object lets later element searches find nothing instead of parsing broken output.
  if (result.exit_code != 0) return nlohmann::json::object();
  return nlohmann::json::parse(result.out);
}

// Walks depth first and puts an element before those nested in it. The search goes on inside a
// match, so an element within another of the same type is returned as well.
std::vector<nlohmann::json> pandoc_elements(const nlohmann::json& tree, const std::string& type) {
  std::vector<nlohmann::json> found;
  if (tree.is_object()) {
    auto t = tree.find("t");
    if (t != tree.end() && *t == type) found.push_back(tree);
    for (const auto& [key, value] : tree.items()) {
      auto nested = pandoc_elements(value, type);
      found.insert(found.end(), nested.begin(), nested.end());
    }
  } else if (tree.is_array()) {
    for (const auto& value : tree) {
      auto nested = pandoc_elements(value, type);
      found.insert(found.end(), nested.begin(), nested.end());
    }
  }
  return found;
}

namespace {

bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only this one bit changes; the folder's other flags are written back as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Takes away write permission, then tries to create a file, because permission bits do not stop
// every user. If that file appears, the immutable flag is the second attempt and alone decides
// active_.
ReadOnlyFolder::ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe = folder_ / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    active_ = true;
    return;
  }
  ::close(fd);
  // The probe has to go before the flag is set, since nothing can be removed from an immutable
  // folder.
  fs::remove(probe);
  immutable_ = set_immutable(folder_, true);
  active_ = immutable_;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  // The flag comes off first because the mode of an immutable folder cannot be changed. Afterwards
  // the owner has full access and nobody else has any, whatever the mode was before.
  if (immutable_) set_immutable(folder_, false);
  fs::permissions(folder_, fs::perms::owner_all);
}

// Containers are flattened by recursing into "c". Bare strings in there, such as link targets,
// attributes and formula source, are neither arrays nor objects and add nothing.
std::string pandoc_inline_text(const nlohmann::json& inlines) {
  std::string out;
  if (inlines.is_array()) {
    for (const auto& item : inlines) out += pandoc_inline_text(item);
  } else if (inlines.is_object()) {
    const auto type = inlines.value("t", "");
    if (type == "Str") return inlines["c"].get<std::string>();
    if (type == "Space" || type == "SoftBreak") return " ";
    if (inlines.contains("c")) return pandoc_inline_text(inlines["c"]);
  }
  return out;
}

}  // namespace papyrel::docx::testing
