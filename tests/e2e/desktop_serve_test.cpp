// Desktop hand-offs through the real binary, on a desktop of fake tools first (and alone) on PATH:
// a browser, xdg-open, xdotool and xclip that record how they were called.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

class DesktopServe : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& p : {bin(), log(), home()}) fs::create_directories(p);
    // mkdtemp names hold only letters and digits, which a file URL keeps as they are.
    pdf_ = tmp_.path() / "My Papers" / "Smith 2020 #2 \xC3\xA9.pdf";
    write_text(pdf_, "%PDF-1.4\n");
    url_ = "file://" + tmp_.path().string() + "/My%20Papers/Smith%202020%20%232%20%C3%A9.pdf";
    write_fake_launcher(bin(), log(), "xdg-open", 0, false);
    write_fake_xdotool(bin(), log());
    write_fake_clipboard_tools(bin(), log());
  }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path log() const { return tmp_.path() / "log"; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path app() const { return tmp_.path() / "app"; }
  std::unique_ptr<ServeSession> start() {
    ServeOptions options{app()};
    options.env = {{"PATH", bin().string()},     {"DISPLAY", ":99"},  {"WAYLAND_DISPLAY", ""},
                   {"HOME", home().string()},    {"XDG_CONFIG_HOME", (home() / ".config").string()},
                   {"FAKE_CLIP_FAIL", ""}};
    return std::make_unique<ServeSession>(options);
  }
  static ordered_json ok(const Answer& a, const std::string& what) {
    EXPECT_TRUE(a.ok) << what << ": " << a.error;
    return a.value;
  }
  static std::string err(const Answer& a, const std::string& what) {
    EXPECT_FALSE(a.ok) << what << " answered " << a.value.dump();
    return a.error;
  }
  static ordered_json outcome(const char* backend, bool requested, bool supported, bool performed) {
    return ordered_json{{"viewerBackend", backend},
                        {"searchRequested", requested},
                        {"searchSupported", supported},
                        {"searchPerformed", performed}};
  }
  Strings events() const { return fake_desktop_events(log()); }
  std::string app_log() const { return read_text(app() / "logs" / "app.log"); }

  TempDir tmp_;
  fs::path pdf_;
  std::string url_;
};

TEST_F(DesktopServe, OpensInTheBrowserAtThePageAndSearchesOnlyInItsWindow) {
  write_fake_launcher(bin(), log(), "chromium");
  auto s = start();

  EXPECT_EQ(ok(s->call("get_pdf_viewer_capabilities"), "capabilities").dump(),
            R"({"viewerBackend":"chrome-external","supportsPageJump":true,"supportsSearchInViewer":true})");

  auto opened = ok(s->call("open_pdf_with_page_detailed", {{"filePath", pdf_.string()}, {"pageNumber", 3}}), "open");
  EXPECT_EQ(opened, outcome("chrome-external", false, true, false));
  EXPECT_EQ(read_text(log() / "chromium.args"), "--new-window\n" + url_ + "#page=3\n");
  EXPECT_EQ(events(), Strings{"chromium --new-window " + url_ + "#page=3"}) << "no window or clipboard touched";
  const std::string log_text = app_log();
  EXPECT_NE(log_text.find("[pdf_command] Received detailed open PDF request: file_path=\"" + pdf_.string() +
                          "\", page_number=Some(3), search_text=None"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("[pdf_viewer] Attempting to open with browser: chromium"), std::string::npos);
  EXPECT_NE(log_text.find("[pdf_command] Detailed open finished: viewer_backend=chrome-external, "
                          "search_requested=false, search_supported=true, search_performed=false"),
            std::string::npos);

  // The search: the user's clipboard text is borrowed and given back; keys go only to the window of
  // the browser process this call started, while it has the focus (777 belongs to another program).
  fs::remove(log() / "events");
  set_fake_clipboard(log(), {"UTF8_STRING", "STRING"}, "the user's text");
  auto searched = ok(s->call("open_pdf_with_page_detailed",
                             {{"filePath", pdf_.string()}, {"pageNumber", 1}, {"searchText", "  mixed models\n"}}),
                     "open with search");
  EXPECT_EQ(searched, outcome("chrome-external", true, true, true));
  const std::string pid = read_text(log() / "viewer.pid").substr(0, read_text(log() / "viewer.pid").find('\n'));
  const Strings expected = {
      "chromium --new-window " + url_ + "#page=1",
      "xdotool search --onlyvisible --pid " + pid,
      "xdotool windowactivate 4242",
      "xclip get TARGETS",
      "xclip get UTF8_STRING",
      "xclip set mixed models",
      "xdotool key ctrl+f active=4242",
      "xdotool key ctrl+a active=4242",
      "xdotool key BackSpace active=4242",
      "xdotool key ctrl+v active=4242",
      "xdotool key Return active=4242",
      "xclip set the user's text",
  };
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(fake_clipboard_text(log()), "the user's text");

  // The browser handed the URL to a running one and shows no window of its own: nothing is typed.
  fs::remove(log() / "events");
  write_text(log() / "no-window", "");
  write_text(log() / "active", "777\n");
  auto handed = ok(s->call("open_pdf_with_page_detailed", {{"filePath", pdf_.string()}, {"searchText", "x"}}),
                   "open, no window");
  EXPECT_EQ(handed, outcome("chrome-external", true, true, false));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].rfind("xdotool search --onlyvisible --pid ", 0), 0u);
  EXPECT_NE(app_log().find("[pdf_viewer] Failed to trigger search on Linux: Could not find a window of browser "
                           "process "),
            std::string::npos);

  // The plain command answers null; no page means no fragment.
  fs::remove(log() / "no-window");
  EXPECT_TRUE(ok(s->call("open_pdf_with_page", {{"filePath", pdf_.string()}, {"pageNumber", nullptr}}), "plain")
                  .is_null());
  EXPECT_EQ(read_text(log() / "chromium.args"), "--new-window\n" + url_ + "\n");

  // A file that is not there starts nothing; bad arguments fail before anything happens.
  fs::remove(log() / "events");
  const std::string missing = (tmp_.path() / "gone.pdf").string();
  EXPECT_EQ(err(s->call("open_pdf_with_page_detailed", {{"filePath", missing}}), "missing"),
            "PDF file not found: " + missing);
  EXPECT_NE(err(s->call("open_pdf_with_page", {{"pageNumber", 2}}), "no path").find("missing required key filePath"),
            std::string::npos);
  EXPECT_NE(err(s->call("open_pdf_with_page", {{"filePath", pdf_.string()}, {"pageNumber", -1}}), "page")
                .find("invalid args `pageNumber`"),
            std::string::npos);
  EXPECT_EQ(events(), Strings{});
  EXPECT_EQ(s->close_and_wait(), 0);
}

TEST_F(DesktopServe, WithoutABrowserTheDefaultHandlerOpensTheFileAndNothingIsSearched) {
  auto s = start();
  EXPECT_EQ(ok(s->call("get_pdf_viewer_capabilities"), "capabilities").dump(),
            R"({"viewerBackend":"system-default","supportsPageJump":false,"supportsSearchInViewer":false})");
  set_fake_clipboard(log(), {"UTF8_STRING"}, "keep me");
  auto opened = ok(s->call("open_pdf_with_page_detailed",
                           {{"filePath", pdf_.string()}, {"pageNumber", 5}, {"searchText", "needle"}}),
                   "open");
  EXPECT_EQ(opened, outcome("system-default", true, false, false));
  EXPECT_EQ(read_text(log() / "xdg-open.args"), url_ + "\n") << "the handlers ignore the page";
  EXPECT_EQ(events(), Strings{"xdg-open " + url_});
  EXPECT_EQ(fake_clipboard_text(log()), "keep me");
  EXPECT_NE(app_log().find("[pdf_viewer] Using system default handler"), std::string::npos);
  EXPECT_EQ(s->close_and_wait(), 0);
}

TEST_F(DesktopServe, ShellClipboardFileAndFolderCommands) {
  const fs::path papers = home() / "Zotero";
  write_text(papers / "zotero.sqlite", "");
  write_text(papers / "storage" / "AB12" / "a.pdf", "%PDF");
  write_text(papers / "storage" / "CD34" / "b.pdf", "%PDF");
  const fs::path pictures = tmp_.path() / "pictures";
  write_text(pictures / "fig.png", "\x89PNG");
  write_text(pictures / "my-config.json.png", "png");
  write_text(pictures / "scan.tiff", "II*");
  write_text(tmp_.path() / "outside.txt", "secret");
  auto s = start();
  write_text(app() / "notes.txt", "hello");

  EXPECT_TRUE(ok(s->call("copy_text_to_clipboard", {{"text", "Smith (2020)\n\xE2\x80\x94 p. 3"}}), "copy").is_null());
  EXPECT_EQ(read_text(log() / "xclip.data"), "Smith (2020)\n\xE2\x80\x94 p. 3");
  EXPECT_EQ(read_text(log() / "xclip.args"), "-selection clipboard -t UTF8_STRING -i ");

  EXPECT_EQ(ok(s->call("open_external_url_in_shell", {{"url", " HTTPS://Example.org/a b "}}), "url"),
            "system_default_browser");
  EXPECT_EQ(read_text(log() / "xdg-open.args"), "https://example.org/a%20b\n");
  EXPECT_EQ(err(s->call("open_external_url_in_shell", {{"url", "https://me:pw@example.org/"}}), "credentials"),
            "External URL must contain a host and no credentials");

  EXPECT_TRUE(ok(s->call("open_folder_in_shell", {{"path", papers.string()}}), "folder").is_null());
  EXPECT_EQ(read_text(log() / "xdg-open.args"), papers.string() + "\n");

  // The two reading commands keep to the file-access policy.
  EXPECT_EQ(ok(s->call("read_file_as_base64", {{"path", (app() / "notes.txt").string()}}), "app file"), "aGVsbG8=");
  const std::string outside = fs::canonical(tmp_.path() / "outside.txt").string();
  EXPECT_EQ(err(s->call("read_file_as_base64", {{"path", (tmp_.path() / "outside.txt").string()}}), "outside"),
            "Read access denied for path outside app or library data: " + outside);
  EXPECT_EQ(err(s->call("read_file_as_base64", {{"path", (app() / ".." / "outside.txt").string()}}), "traversal"),
            "Path traversal is not allowed");
  EXPECT_EQ(ok(s->call("read_user_picked_image_as_base64", {{"path", (pictures / "fig.png").string()}}), "image"),
            "iVBORw==");
  const std::string sensitive = fs::canonical(pictures / "my-config.json.png").string();
  EXPECT_EQ(err(s->call("read_user_picked_image_as_base64", {{"path", sensitive}}), "sensitive"),
            "Read access denied for this path: " + sensitive);
  EXPECT_EQ(err(s->call("read_user_picked_image_as_base64", {{"path", "pictures/fig.png"}}), "relative"),
            "Image path must be absolute");
  EXPECT_EQ(err(s->call("read_user_picked_image_as_base64", {{"path", (pictures / "scan.tiff").string()}}), "tiff"),
            "Unsupported image type: .tiff");

  EXPECT_EQ(ok(s->call("find_reference_manager_pdf_folder", {{"manager", "Zotero"}}), "zotero").dump(),
            R"({"status":"found","folder_path":")" + (papers / "storage").string() + R"(","pdf_count":2})");
  EXPECT_EQ(ok(s->call("find_reference_manager_pdf_folder", {{"manager", "Mendeley"}}), "other").dump(),
            R"({"status":"unsupported_manager","folder_path":null,"pdf_count":0})");

  EXPECT_TRUE(ok(s->call("debug_log_llm_messages",
                         {{"messages", json::array({{{"role", "system"}, {"content", "Cite sources."}},
                                                    {{"role", "user"}, {"content", "What is GEE?"}, {"x", 1}}})}}),
                 "messages")
                  .is_null());
  EXPECT_NE(err(s->call("debug_log_llm_messages", {{"messages", json::array({{{"role", "user"}}})}}), "no content")
                .find("missing field `content`"),
            std::string::npos);
  EXPECT_EQ(s->close_and_wait(), 0);
  const std::string stderr_text = s->stderr_text();
  EXPECT_NE(stderr_text.find("--- message 0 (system):\nCite sources.\n\n--- message 1 (user):\nWhat is GEE?\n\n"
                             "[AskWithContext] end of LLM messages\n"),
            std::string::npos);
}

}  // namespace
}  // namespace papyrel::testing
