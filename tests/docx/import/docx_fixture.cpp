/*
 * Builds the Word packages that the import tests read and turns imported blocks back into short
 * comparable text. write_docx wraps the body with word_document, adds the optional parts of its
 * spec and passes the list to write_zip, which leaves the archive format to libzip. write_raw_zip
 * lays out the same format by hand, so that an entry can declare a size or checksum its data does
 * not have. MemoryAssets takes the place of the document's store and records what the importer
 * saves. After the import, summarize folds each block into one string, so a test can compare a
 * whole document as a list.
 */
#include "docx/import/docx_fixture.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include "support/deflate.h"
#include "support/temp_dir.h"

namespace papyrel::docx {

using namespace papyrel::testing;

namespace fs = std::filesystem;

void write_zip(const fs::path& path, const std::vector<ZipPart>& parts) {
  int error = 0;
  // ZIP_TRUNCATE drops an archive already at this path, which lets a test write its cases to one
  // file name in turn.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& part : parts) {
    // The final 0 leaves the buffer with the caller: libzip keeps a pointer and reads the data
    // only in zip_close, so `parts` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, part.data.data(), part.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // Without ZIP_FL_OVERWRITE a second part of the same name is refused, so a duplicate ends here
    // as an exception.
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    if (part.encrypted && zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                                                  "secret") != 0)
      throw std::runtime_error(std::string("zip encryption: ") + zip_strerror(archive));
  }
  // The archive is written at this point, so errors in compressing or writing the parts surface
  // here and not while they are added.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

namespace {

// ZIP fields are little-endian, so the low byte goes first whatever the byte order of the machine.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first: 0x04034b50 becomes the bytes 50 4B 03 04, which start with the letters
// "PK".
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// ZIP method 8 holds a bare deflate stream without the zlib header and trailer, hence the raw
// format.
std::string deflate_raw(std::string_view data) {
  Deflater deflater(Z_BEST_COMPRESSION, DeflateFormat::raw);
  deflater.feed(data, true);
  return deflater.out();
}

}  // namespace

// The checksum and declared size are those of the uncompressed data, as ZIP wants them. A test
// that needs a lying entry can change these fields in the result before writing it.
RawZipEntry raw_entry(std::string name, std::string_view data) {
  return RawZipEntry{std::move(name), deflate_raw(data), true, data.size(),
                     static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                      static_cast<uInt>(data.size())))};
}

// Fills two buffers in one pass: `out` takes the local headers with their payloads, `directory`
// the matching central records. The directory is appended last, when its offset is known.
void write_raw_zip(const fs::path& path, const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    // Taken before the local header is appended, because the central record has to point at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t method = e.deflated ? 8 : 0;
    // Local and central headers share most fields in the same order, so one lambda writes both.
    // The central form adds a version in front, and the comment, disk, attribute and offset fields
    // behind.
    auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 20);
      put16(to, 20);
      put16(to, 0);  // flags
      put16(to, method);
      put16(to, 0);       // time
      put16(to, 0x21);    // date: 1980-01-01
      put32(to, e.crc);
      // The compressed size is the payload's real one; only the uncompressed size and the checksum
      // come from the entry's declarations. Sizes are narrowed to 32 bits and no ZIP64 record is
      // written, so a declared size must stay below 4 GiB to appear as given.
      put32(to, static_cast<std::uint32_t>(e.payload.size()));
      put32(to, static_cast<std::uint32_t>(e.declared_size));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0);  // extra
      if (central) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, 0);  // external attributes
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += e.payload;
    header(directory, true);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // The end record: signature, two disk numbers, the entry count for this disk and in total, the
  // directory's size and offset, and an empty comment. The counts have 16 bits, which limits an
  // archive to 65535 entries.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  std::ofstream(path, std::ios::binary) << out;
}

// The body is inserted as it is, so it must be well-formed XML with its text already escaped.
// Strict changes only the w and m namespaces; the relationship and drawing prefixes keep their
// Transitional ones.
std::string word_document(std::string_view body_xml, bool strict) {
  const char* w = strict ? "http://purl.oclc.org/ooxml/wordprocessingml/main"
                         : "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const char* m = strict ? "http://purl.oclc.org/ooxml/officeDocument/math"
                         : "http://schemas.openxmlformats.org/officeDocument/2006/math";
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<w:document xmlns:w="{}" xmlns:m="{}" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
      R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture" )"
      R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
      R"(xmlns:v="urn:schemas-microsoft-com:vml" xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml">)"
      "<w:body>{}</w:body></w:document>",
      w, m, body_xml);
}

std::string word_styles(const std::vector<std::pair<std::string, std::string>>& styles) {
  std::string out =
      R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)";
  for (const auto& [id, name] : styles)
    out += fmt::format(R"(<w:style w:type="paragraph" w:styleId="{}"><w:name w:val="{}"/></w:style>)", id, name);
  return out + "</w:styles>";
}

// No TargetMode is written, so even a web address as target is declared as a part inside the
// package.
std::string word_relationships(const std::vector<std::tuple<std::string, std::string, std::string>>& rels) {
  std::string out = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, type, target] : rels)
    out += fmt::format(
        R"(<Relationship Id="{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/{}" Target="{}"/>)",
        id, type, target);
  return out + "</Relationships>";
}

fs::path write_docx(const fs::path& path, const DocxSpec& spec) {
  std::vector<ZipPart> parts;
  parts.push_back({"[Content_Types].xml",
                   R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"});
  parts.push_back({"word/document.xml", word_document(spec.body, spec.strict)});
  // An unset text leaves the part out of the package, whereas an empty string still writes an
  // empty part.
  auto add = [&](const char* name, const std::optional<std::string>& text) {
    if (text) parts.push_back({name, *text});
  };
  add("word/styles.xml", spec.styles);
  add("word/numbering.xml", spec.numbering);
  add("word/footnotes.xml", spec.footnotes);
  add("word/endnotes.xml", spec.endnotes);
  add("word/_rels/document.xml.rels", spec.relationships);
  add("docProps/core.xml", spec.core);
  // These come last and may not repeat a name added above, or write_zip throws.
  for (const auto& part : spec.extra) parts.push_back(part);
  write_zip(path, parts);
  return path;
}

// The space attribute keeps blanks at the ends of the text, and w:pPr is left out when there are
// no properties.
std::string para(std::string_view text, std::string_view properties) {
  return fmt::format(R"(<w:p>{}<w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)",
                     properties.empty() ? std::string() : fmt::format("<w:pPr>{}</w:pPr>", properties), text);
}

// The returned function holds a pointer to this object, so the object must outlive it and stay
// where it is.
DocxAssetSaver MemoryAssets::saver() {
  return [this](const std::string& document_id, const std::string& file_name,
                std::string_view bytes) -> Result<std::string> {
    if (refuse || document_id.empty()) return Err("Invalid document id");
    stored.emplace_back(file_name, std::string(bytes));
    // The number is the count after storing, so it starts at 1: "a.png" stored first becomes
    // "assets/1_a.png", and a repeated name still gets a path of its own.
    return "assets/" + std::to_string(stored.size()) + "_" + file_name;
  };
}

std::string summarize_runs(const std::vector<DocxExportRun>& runs) {
  std::string out;
  for (const auto& run : runs) {
    // The bar depends on the text so far, not on the run's position, so empty runs at the start
    // leave no trace: "" and "a" give "a", but "a" and "" give "a|".
    if (!out.empty()) out += "|";
    if (run.math_latex) {
      out += run.math_display ? "$$" + *run.math_latex + "$$" : "$" + *run.math_latex + "$";
      continue;
    }
    // The marks are wrapped in a fixed order from the inside out, so a bold italic link on "x"
    // reads "[_**x**_](url)" however the importer set the flags.
    std::string t = run.text;
    if (run.superscript) t = "^(" + t + ")";
    if (run.subscript) t = "_(" + t + ")";
    if (run.bold) t = "**" + t + "**";
    if (run.italic) t = "_" + t + "_";
    if (run.hyperlink) t = "[" + t + "](" + *run.hyperlink + ")";
    if (run.anchor) t = "[" + t + "](#" + *run.anchor + ")";
    out += t;
  }
  return out;
}

// Tries the kinds of block in turn; whatever matches none of them reads "bibliography", so a newly
// added kind needs its own branch.
std::string summarize(const DocxExportBlock& block) {
  using B = docx::DocxExportBlock;
  if (const auto* p = std::get_if<B::Paragraph>(&block.value)) {
    std::string head = "p";
    if (p->word_style) head += "(" + *p->word_style + ")";
    if (p->align) head += "[" + *p->align + "]";
    return head + ": " + summarize_runs(p->runs);
  }
  if (const auto* h = std::get_if<B::Heading>(&block.value))
    return "h" + std::to_string(h->level) + ": " + summarize_runs(h->runs);
  auto items = [](const std::vector<DocxListItemDto>& list) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : " ; ") + summarize_runs(item.runs);
    return out;
  };
  if (const auto* l = std::get_if<B::BulletList>(&block.value)) return "ul: " + items(l->items);
  if (const auto* l = std::get_if<B::OrderedList>(&block.value)) return "ol: " + items(l->items);
  if (const auto* i = std::get_if<B::Image>(&block.value))
    return "img: " + i->relative_path + (i->caption ? " \"" + *i->caption + "\"" : "");
  if (const auto* t = std::get_if<B::Table>(&block.value)) {
    // The number of header rows follows the word directly, and an empty cell still keeps its
    // separator: one row of "a" and an empty cell, without header rows, gives "table0: a | ".
    std::string out = "table" + std::to_string(t->header_rows) + ":";
    for (std::size_t r = 0; r < t->rows.size(); ++r) {
      out += r == 0 ? " " : " / ";
      for (std::size_t c = 0; c < t->rows[r].cells.size(); ++c)
        out += (c == 0 ? "" : " | ") + summarize_runs(t->rows[r].cells[c]);
    }
    return out;
  }
  return "bibliography";
}

std::vector<std::string> summarize(const std::vector<DocxExportBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& block : blocks) out.push_back(summarize(block));
  return out;
}

std::string tiny_png() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is given because the bytes include zeros, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

// A failed popen gives the same empty string as a silent command. Error output is not captured
// unless the command redirects it.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// `command -v` prints where the program is, or nothing when it is not found, so the text alone
// answers the question.
bool have_pandoc() { return !run_command("command -v pandoc").empty(); }

Result<std::filesystem::path> pandoc_word_file(const std::filesystem::path& dir, std::string_view markdown) {
  // The temporary stream is closed at the end of this statement, so the picture is complete on
  // disk before pandoc looks for it.
  std::ofstream(dir / "dot.png", std::ios::binary) << tiny_png();
  write_text(dir / "paper.md", markdown);
  // Since run_command drops the exit status, "done" is printed only after success. Error output is
  // merged in and the text compared whole, so even a warning from pandoc counts as a failure and
  // is returned.
  const std::string said = run_command("cd '" + dir.string() + "' && pandoc paper.md -o paper.docx 2>&1 && echo done");
  if (said != "done\n") return Err(said);
  return dir / "paper.docx";
}

}  // namespace papyrel::docx
