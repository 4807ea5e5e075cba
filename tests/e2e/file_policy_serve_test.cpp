// The file-access policy through `papyrel serve`, tried as an attacker or an unlucky user would:
// every export command refuses every place where a file runs as code and never leaves an
// executable file; NUL characters in paths and URLs are refused before anything is opened or
// sent; library folders cannot open the whole disk to reads; a link planted among a document's
// assets hands out nothing; the model runtime leaves no trace of its telemetry. HOME points into
// the test's own folder, so "~" is never the real home.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_scholar_server.h"
#include "support/gec_model.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPdfBase64 = "JVBERi0xLjQK";  // "%PDF-1.4\n"

// True when at least one of the three execute bits is set: mode 0755 keeps 0111 and gives true,
// 0644 keeps nothing and gives false. fs::status follows links, so a link is judged by its target.
// A missing file reports perms::unknown, which has these bits set, so it counts as executable here
// and cannot slip through an EXPECT_FALSE.
bool executable(const fs::path& file) {
  const auto perms = fs::status(file).permissions();
  return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

// A minimal `blocks` argument for write_docx_to_path: one paragraph with one run, the formatting
// fields spelled out as false or null. json::array is written out because nlohmann turns a bare
// brace list of name-value pairs into an object.
json one_paragraph() {
  return json::array({{{"type", "paragraph"},
                       {"runs", json::array({{{"text", "exported"},
                                              {"bold", false},
                                              {"italic", false},
                                              {"superscript", false},
                                              {"subscript", false},
                                              {"hyperlink", nullptr},
                                              {"anchor", nullptr},
                                              {"mathLatex", nullptr},
                                              {"mathDisplay", false}}})},
                       {"wordStyle", nullptr},
                       {"align", nullptr}}});
}

// Each test gets its own folder tree, with the app data and the home folder as siblings under
// base_. Neither contains the other, so a path allowed for one is not allowed merely by lying
// inside the other.
class FilePolicyServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because the tests compare whole error texts and stored paths with ones built
    // from base_. If the temporary folder were reached through a link, a resolved path in an
    // answer would not match.
    base_ = fs::canonical(tmp_.path());
    home_ = base_ / "home";
    app_ = base_ / "app";
    fs::create_directories(home_ / "papers");
    fs::create_directories(app_ / "preview-pdf-cache");
    // The source file for copy_preview_pdf_to_path. It must exist, or that command could fail for
    // its source and say nothing about the destination.
    write_text(preview(), "%PDF-1.4 preview");
  }
  // Builds the launch settings for one session; `extra` is appended after the two defaults. By the
  // XDG convention an empty XDG_CONFIG_HOME counts as unset, which leaves the configuration folder
  // at .config below HOME, where the export test puts its targets.
  ServeOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) {
    ServeOptions o{app_};
    o.working_dir = base_;
    o.env = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", ""}};
    for (auto& e : extra) o.env.push_back(std::move(e));
    return o;
  }
  fs::path preview() const { return app_ / "preview-pdf-cache" / "p.pdf"; }

  // Every command that writes a file at a path the user names, with its arguments for `target`.
  struct Export {
    // `args` turns a target path into the full argument object, so a loop can treat the commands
    // alike although they name the path differently ("path" or "destPath"). A default-built Export
    // has an empty function, and calling that throws.
    const char* command;
    std::function<json(const std::string&)> args;
  };
  // A new export command belongs in this list: the refusal test runs through all of it.
  // ExportsAreNeverExecutable takes its commands from its own `cases` table, which needs a row
  // with a file name as well.
  std::vector<Export> exports() const {
    // Copied into a local and captured by value, because the returned lambdas outlive this call.
    const std::string source = preview().string();
    return {
        {"write_latex_to_path", [](const std::string& p) { return json{{"path", p}, {"source", "\\documentclass{article}"}}; }},
        {"write_pdf_to_path", [](const std::string& p) { return json{{"path", p}, {"pdfBase64", kPdfBase64}}; }},
        {"write_docx_to_path", [](const std::string& p) { return json{{"path", p}, {"blocks", one_paragraph()}}; }},
        {"copy_preview_pdf_to_path", [source](const std::string& p) { return json{{"srcPath", source}, {"destPath", p}}; }},
    };
  }

  TempDir tmp_;
  fs::path base_, home_, app_;
};

TEST_F(FilePolicyServe, EveryExportRefusesEveryPlaceWhereAFileRunsAsCode) {
  const std::vector<std::string> places = {
      ".bashrc", ".profile", ".bash_profile", ".bash_login", ".bash_logout", ".zshrc", ".zshenv", ".zprofile",
      ".zlogin", ".cshrc", ".tcshrc", ".kshrc", ".inputrc", ".xprofile", ".xsession", ".xsessionrc",
      ".config/systemd/user/evil.service", ".config/environment.d/90-evil.conf", ".local/bin/ls",
      ".ssh/authorized_keys", ".gnupg/gpg.conf", ".config/autostart/evil.desktop",
  };
  // The parent folders exist before the first export, so a refusal cannot be mistaken for a
  // missing folder. For ".bashrc" the parent is the home folder itself, and create_directories
  // accepts one that is already there.
  for (const auto& place : places) fs::create_directories((home_ / place).parent_path());
  ServeSession s(options());
  for (const auto& e : exports()) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(e.command) + " " + place);
      const fs::path target = home_ / place;
      auto answer = s.call(e.command, e.args(target.string()));
      // Stops at the first export that succeeds, since the checks below read the error of a
      // refused one.
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, "Export to this location is not allowed: " + target.string());
      // symlink_status does not follow links, so even a dangling link left at the target would
      // count as something written.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
}

TEST_F(FilePolicyServe, ExportsAreNeverExecutable) {
  ServeSession s(options());
  struct Case {
    const char* command;
    const char* name;
  };
  const Case cases[] = {{"write_latex_to_path", "out.tex"},
                        {"write_pdf_to_path", "out.pdf"},
                        {"write_docx_to_path", "out.docx"},
                        {"copy_preview_pdf_to_path", "copy.pdf"}};
  for (const auto& c : cases) {
    // Two rounds per command: "new-out.tex" does not exist yet, while "old-out.tex" starts as a
    // shell script with mode 0755. The second round matters because writing into an existing file
    // normally keeps its mode, execute bits included.
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (existing ? " over an executable file" : " to a new file"));
      const fs::path target = home_ / "papers" / ((existing ? "old-" : "new-") + std::string(c.name));
      if (existing) {
        write_text(target, "#!/bin/sh\necho hello\n");
        fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
      }
      // Finds the argument builder by comparing text; comparing the two const char* directly would
      // compare addresses. The names in `cases` must match those in exports(), or `e` stays empty
      // and e.args throws.
      Export e;
      for (const auto& x : exports())
        if (std::string(x.command) == c.command) e = x;
      auto answer = s.call(c.command, e.args(target.string()));
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_FALSE(executable(target));
      // The mode alone would not show that the export took place; the old script text must be gone
      // from the file too.
      EXPECT_EQ(read_text(target).find("echo hello"), std::string::npos);
    }
  }
}

TEST_F(FilePolicyServe, NulCharactersInPathsAndUrlsAreRefusedBeforeAnythingIsOpenedOrSent) {
  FakeScholarServer server;
  // Both rules answer successfully on purpose. If a URL were cut at its NUL, ".../ok" would be a
  // working address, and the mistake would show as an accepted call and a recorded request rather
  // than as some other network error.
  server.set_rules(json::array({{{"path", "/ok/chat/completions"}, {"json", {{"choices", json::array()}}}},
                                {{"path", "/ok"}, {"json", {{"id", "f1"}}}}}));
  fs::create_directories(home_ / "out");
  // This is the file that cut_tex names once it is cut at the NUL. Its content is compared at the
  // end, so a write to the shortened path would be noticed.
  write_text(home_ / "out" / "nul", "prefix file");
  write_text(app_ / "data.txt", "app data");
  write_text(home_ / "pic.png", "png");
  // Built by count because std::string("\0") stops at the terminator and would be empty.
  const std::string nul(1, '\0');
  const std::string url = server.url();
  ServeSession s(options());
  // The library exists before the table runs, so set_library_folder_path cannot fail for want of
  // it.
  ASSERT_TRUE(s.call("create_paper_library", {{"libraryName", "lib"}}).ok);

  struct Case {
    const char* command;
    json args;
    std::string error;  // the whole error text
  };
  // Expected text for a path argument, naming both the argument and the command: `destPath` for
  // copy_preview_pdf_to_path, `path` for write_pdf_to_path.
  auto path_error = [](const char* key, const char* command) {
    return std::string("invalid args `") + key + "` for command `" + command + "`: Path contains a NUL character";
  };
  // As a whole string this ends in ".tex", but a C file call would stop at the NUL and open
  // "out/nul". A check of the ending and the actual open would then see two different names.
  const std::string cut_tex = (home_ / "out" / "nul").string() + nul + ".tex";
  // The network cases also include a line feed, which has its own message: "control character" in
  // place of "NUL character".
  const std::vector<Case> cases = {
      {"write_latex_to_path", {{"path", cut_tex}, {"source", "x"}}, path_error("path", "write_latex_to_path")},
      {"write_pdf_to_path", {{"path", cut_tex}, {"pdfBase64", kPdfBase64}}, path_error("path", "write_pdf_to_path")},
      {"write_docx_to_path", {{"path", cut_tex}, {"blocks", one_paragraph()}}, path_error("path", "write_docx_to_path")},
      {"copy_preview_pdf_to_path", {{"srcPath", preview().string()}, {"destPath", cut_tex}},
       path_error("destPath", "copy_preview_pdf_to_path")},
      {"read_file_as_base64", {{"path", (app_ / "data.txt").string() + nul + "junk"}},
       path_error("path", "read_file_as_base64")},
      {"read_user_picked_image_as_base64", {{"path", (home_ / "pic.png").string() + nul + ".txt"}},
       path_error("path", "read_user_picked_image_as_base64")},
      {"save_document_asset", {{"documentId", "d1"}, {"sourcePath", (home_ / "pic.png").string() + nul + "x"}},
       path_error("sourcePath", "save_document_asset")},
      {"set_library_folder_path", {{"libraryName", "lib"}, {"newFolderPath", (home_ / "papers").string() + nul}},
       path_error("newFolderPath", "set_library_folder_path")},
      {"read_document_asset_as_base64", {{"documentId", "d1"}, {"relativePath", "assets/a.png" + nul + "b"}},
       path_error("relativePath", "read_document_asset_as_base64")},
      {"open_folder_in_shell", {{"path", home_.string() + nul}}, path_error("path", "open_folder_in_shell")},
      {"open_external_url_in_shell", {{"url", "https://example.org/a" + nul + "b"}}, "Invalid external URL"},
      {"llm_openai_chat", {{"args", {{"baseUrl", url + "/ok" + nul + "x"}, {"body", {{"model", "m"}}}}}},
       "Network error: builder error | builder error: URL contains a NUL character"},
      {"llm_openai_chat", {{"args", {{"baseUrl", url + "/ok\nx"}, {"body", {{"model", "m"}}}}}},
       "Network error: builder error | builder error: URL contains a control character"},
      {"submit_feedback_via_backend", {{"input", {{"url", url + "/ok" + nul + "x"}, {"description", "d"}}}},
       "Request failed: builder error: URL contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = s.call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.error, c.error);
  }
  // Checked after the whole table, so one look covers the four exports aimed at cut_tex; the
  // request count below does the same for the network commands.
  EXPECT_EQ(read_text(home_ / "out" / "nul"), "prefix file");
  EXPECT_EQ(server.requests().size(), 0u) << server.requests().dump();
}

TEST_F(FilePolicyServe, LibraryFoldersCannotOpenTheWholeDiskToReads) {
  write_text(base_ / "elsewhere" / "notes.txt", "not in any library");
  write_text(home_ / "papers" / "a.pdf", "%PDF-1.4");
  write_text(home_ / "papers" / ".ssh" / "id_ed25519", "private key");
  write_text(home_ / "notes.txt", "home file");
  ServeSession s(options());
  // "lib" is configured through the command, while "legacy" gets its root written straight into
  // its database further down.
  for (const char* name : {"lib", "legacy"}) ASSERT_TRUE(s.call("create_paper_library", {{"libraryName", name}}).ok);

  struct Case {
    std::string folder;
    std::string error;  // empty: accepted
  };
  // The accepted folder comes last, so "lib" ends with home/papers as its root, and the reads
  // below rely on that. The home folder with a trailing slash is expected back without it, so both
  // spellings give the same message.
  const std::vector<Case> folders = {
      {"/", "Library folder not allowed: /"},
      {"/etc", "Library folder not allowed: /etc"},
      {"/proc/sys", "Library folder not allowed: /proc/sys"},
      {"/usr/share", "Library folder not allowed: /usr/share"},
      {"/var", "Library folder not allowed: /var"},
      {home_.string(), "Library folder not allowed: " + home_.string()},
      {home_.string() + "/", "Library folder not allowed: " + home_.string()},
      {(home_ / "papers").string(), ""},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.folder);
    auto answer = s.call("set_library_folder_path", {{"libraryName", "lib"}, {"newFolderPath", c.folder}});
    // An empty `error` means acceptance is expected, so one comparison covers both outcomes. It is
    // an EXPECT, so a wrong answer for one folder does not hide the rest.
    EXPECT_EQ(answer.ok, c.error.empty()) << answer.error;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error, c.error);
    }
  }
  auto info = s.call("get_library_info", {{"libraryName", "lib"}});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["folder_path"], (home_ / "papers").string());

  // A store that already holds "/" as its root (written before the rule, or by hand) opens nothing.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((app_ / "vector_db_legacy.sqlite").c_str(), &db), SQLITE_OK);
    // Bypasses set_library_folder_path, which refuses "/". IF NOT EXISTS and OR REPLACE make this
    // work whether or not the table or the key is already there. With no BEGIN each statement
    // commits by itself, so the row is stored before the reads start.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS library_kv (key TEXT PRIMARY KEY, value TEXT);"
                           "INSERT OR REPLACE INTO library_kv (key, value) VALUES ('library_root', '/');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The text for a path that lies under neither the app data nor a library root. For /proc/self
  // only the start "/proc/" is expected, because the process number that follows differs on each
  // run.
  auto outside = [](const fs::path& p) { return "Read access denied for path outside app or library data: " + p.string(); };
  // The expected error's beginning (the host resolves /proc/self to its own process).
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"/etc/passwd", outside("/etc/passwd")},
      {"/proc/self/environ", outside("/proc/")},
      {(base_ / "elsewhere" / "notes.txt").string(), outside(base_ / "elsewhere" / "notes.txt")},
      {(home_ / "notes.txt").string(), outside(home_ / "notes.txt")},
      {(home_ / "papers" / ".ssh" / "id_ed25519").string(),
       "Read access denied for this path: " + (home_ / "papers" / ".ssh" / "id_ed25519").string()},
      {(home_ / "papers" / "a.pdf").string(), ""},
  };
  // If "/" were honoured as a root, /etc/passwd and the other outside files would count as library
  // data. The key under papers/.ssh does lie inside the root of "lib", and so expects the other
  // message. a.pdf must still open, which shows that ordinary library files stay readable.
  for (const auto& [path, error] : reads) {
    SCOPED_TRACE(path);
    auto answer = s.call("read_file_as_base64", {{"path", path}});
    EXPECT_EQ(answer.ok, error.empty()) << answer.error;
    if (!error.empty()) {
      EXPECT_TRUE(answer.error.starts_with(error)) << answer.error;
    }
  }
}

TEST_F(FilePolicyServe, ALinkAmongADocumentsAssetsHandsOutNothing) {
  // The commands address this folder by document id and a relative path: "doc1" with
  // "assets/real.png" means the real.png written here.
  const fs::path assets = app_ / "assets" / "images" / "doc1";
  fs::create_directories(assets);
  write_text(assets / "real.png", "real picture");
  write_text(home_ / ".ssh" / "id_rsa", "private key");
  fs::create_symlink(home_ / ".ssh" / "id_rsa", assets / "leak.png");
  write_text(app_ / "assets" / "images" / "doc2" / "x.png", "another document's asset");
  // The target is still inside the app's assets, but belongs to doc2. It shows that the limit is
  // the document's own folder, not the asset tree as a whole.
  fs::create_symlink(app_ / "assets" / "images" / "doc2" / "x.png", assets / "cross.png");
  // A relative target is resolved from the link's own folder, so this one stays inside doc1 and is
  // the link that must keep working.
  fs::create_symlink("real.png", assets / "alias.png");
  write_text(base_ / "other" / "pic.png", "another document's picture");
  // Unlike the .ssh target, this one has nothing special in its name, so the refusal has to come
  // from leaving the folder.
  fs::create_symlink(base_ / "other" / "pic.png", assets / "other.png");
  ServeSession s(options());

  struct Case {
    const char* command;
    const char* relative;
    std::string result;  // the Base64 answer, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"read_document_asset_as_base64", "assets/leak.png", "Invalid asset path", false},
      {"read_document_asset_as_base64", "assets/other.png", "Invalid asset path", false},
      {"read_document_asset_as_base64", "assets/cross.png", "Invalid asset path", false},
      {"copy_document_asset_image_to_clipboard", "assets/leak.png", "Invalid asset path", false},
      {"read_document_asset_as_base64", "assets/alias.png", "cmVhbCBwaWN0dXJl", true},
      {"read_document_asset_as_base64", "assets/real.png", "cmVhbCBwaWN0dXJl", true},
  };
  // alias.png and real.png expect the same Base64 text because both lead to the same bytes. The
  // refused links share one message, which does not tell where they point.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.relative);
    auto answer = s.call(c.command, {{"documentId", "doc1"}, {"relativePath", c.relative}});
    ASSERT_EQ(answer.ok, c.ok) << answer.error;
    EXPECT_EQ(c.ok ? answer.value.get<std::string>() : answer.error, c.result);
  }
  auto listed = s.call("list_document_assets", {{"documentId", "doc1"}});
  ASSERT_TRUE(listed.ok);
  std::vector<std::string> names;
  for (const auto& e : listed.value) names.push_back(e["name"]);
  // The three links that lead out are absent from the listing as well, not just unreadable.
  // Comparing vectors also fixes the order, by name.
  EXPECT_EQ(names, (std::vector<std::string>{"alias.png", "real.png"}));
}

TEST_F(FilePolicyServe, TheModelRuntimeLeavesNoTelemetryBehind) {
  const fs::path model = base_ / "gec";
  make_gec_model(model);
  ServeSession s(options({{"GEC_MODEL_DIR", model.string()}}));
  auto answer = s.call("gec_check_paragraph", {{"text", "He go to school."}, {"mode", "paragraph"}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // Without a found span the checks below would prove nothing: a runtime that never started leaves
  // no traces either.
  ASSERT_EQ(answer.value["spans"].size(), 1u) << answer.value.dump();  // the model ran
  // Taken while the process runs, since the log name is built from it. The session is then closed
  // and waited for before looking, so files written during shutdown would be seen too.
  const int pid = s.pid();
  EXPECT_EQ(s.close_and_wait(), 0);
  // The runtime's telemetry system, once started, keeps a device id and an event store below the
  // home folder and a debug log named after the process in /tmp.
  EXPECT_FALSE(fs::exists(home_ / ".cache" / "Microsoft"));
  EXPECT_FALSE(fs::exists("/tmp/mat-debug-" + std::to_string(pid) + ".log"));
}

}  // namespace
}  // namespace papyrel::testing
