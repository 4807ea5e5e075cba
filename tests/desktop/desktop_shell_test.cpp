#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_shell.h"
#include "support/library_fixture.h"
#include "support/fake_desktop.h"

namespace papyrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A desktop whose xdg-open and clipboard tools are fakes, with the app log in a temp app folder.
class DesktopShell : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    fs::create_directories(bin());
    fs::create_directories(log());
    testing::write_fake_clipboard_tools(bin(), log());
  }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path log() const { return tmp_.path() / "log"; }
  std::string app_log() const {
    return fs::exists(app() / "logs" / "app.log") ? testing::read_text(app() / "logs" / "app.log") : "";
  }
  void opener(int exit_code) const { testing::write_fake_launcher(bin(), log(), "xdg-open", exit_code, false); }
  std::string opened() const { return testing::read_text(log() / "xdg-open.args"); }

  ScopedEnv path_{"PATH", (tmp_.path() / "bin").string()};
};

TEST_F(DesktopShell, ExternalUrlsAreCheckedThenHandedOverNormalised) {
  opener(0);
  const std::pair<std::string, std::string> accepted[] = {
      {"  HTTPS://EXAMPLE.com/a b?q=1#top \n", "https://example.com/a%20b?q=1#top"},
      {"http://bücher.example/x", "http://xn--bcher-kva.example/x"},
      {"https://@example.org", "https://example.org/"},
  };
  for (const auto& [url, handed] : accepted) {
    auto r = open_external_url_in_shell(url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(*r, "system_default_browser");
    EXPECT_EQ(opened(), handed + "\n");
  }
  const std::string log_text = app_log();
  EXPECT_NE(log_text.find("[external-url] open requested scheme=https host=example.com path=/a%20b\n"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("[external-url] OS handoff started method=system_default_browser host=example.com\n"),
            std::string::npos);

  const std::pair<std::string, std::string> refused[] = {
      {"plain words", "Invalid external URL"},
      {"", "Invalid external URL"},
      {"http://", "Invalid external URL"},
      {"https://exa mple.com", "Invalid external URL"},
      {"mailto:someone@example.com", "Only HTTP(S) external URLs are allowed"},
      {"file:///etc/passwd", "Only HTTP(S) external URLs are allowed"},
      {"javascript:alert(1)", "Only HTTP(S) external URLs are allowed"},
      {"ftp://example.com/x", "Only HTTP(S) external URLs are allowed"},
      {"https://user@example.com/", "External URL must contain a host and no credentials"},
      {"https://user:secret@example.com/", "External URL must contain a host and no credentials"},
      {"https://:secret@example.com/", "External URL must contain a host and no credentials"},
  };
  fs::remove(app() / "logs" / "app.log");
  fs::remove(log() / "xdg-open.args");
  for (const auto& [url, error] : refused) {
    auto r = open_external_url_in_shell(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), error) << url;
  }
  EXPECT_FALSE(fs::exists(log() / "xdg-open.args")) << "nothing refused reaches the browser";
  EXPECT_EQ(app_log().find("[external-url]"), std::string::npos) << "a refused URL is not logged";
}

TEST_F(DesktopShell, AFailedHandOverIsAnError) {
  struct Case {
    std::optional<int> opener_exit;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "Failed to start xdg-open: not found on PATH"},
      {4, "xdg-open failed: exit status 4 (the action failed)"},
  };
  for (const Case& c : cases) {
    fs::remove(bin() / "xdg-open");
    if (c.opener_exit) opener(*c.opener_exit);
    auto r = open_external_url_in_shell("https://example.com/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not start the default browser: " + c.error);
    EXPECT_NE(app_log().find("[external-url] OS handoff failed host=example.com error=Could not start the default "
                             "browser: " + c.error),
              std::string::npos);

    const fs::path folder = tmp_.path() / "papers";
    fs::create_directories(folder);
    auto shown = open_folder_in_shell(folder.string());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Failed to open folder: " + c.error);
  }
}

TEST_F(DesktopShell, FoldersAreShownOnlyWhenTheyAreFolders) {
  opener(0);
  const fs::path folder = tmp_.path() / "My Papers";
  testing::write_text(folder / "a.pdf", "%PDF");
  const std::pair<std::string, std::string> cases[] = {
      {folder.string(), "OK:" + folder.string()},
      {"  " + folder.string() + "/\n", "OK:" + folder.string() + "/"},
      // The extended-length prefix that stores written on Windows may hold.
      {"\\\\?\\" + folder.string(), "OK:" + folder.string()},
      {"", "Path is empty"},
      {" \t ", "Path is empty"},
      {(folder / "a.pdf").string(), "Not a directory or not accessible: " + (folder / "a.pdf").string()},
      {(folder / "gone").string(), "Not a directory or not accessible: " + (folder / "gone").string()},
  };
  for (const auto& [path, expected] : cases) {
    fs::remove(log() / "xdg-open.args");
    auto r = open_folder_in_shell(path);
    if (expected.rfind("OK:", 0) == 0) {
      ASSERT_TRUE(r) << path << ": " << r.error();
      EXPECT_EQ(opened(), expected.substr(3) + "\n");
    } else {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), expected);
      EXPECT_FALSE(fs::exists(log() / "xdg-open.args"));
    }
  }
}

TEST_F(DesktopShell, TextGoesToTheClipboardAsItIs) {
  ScopedEnv display("DISPLAY", ":9");
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv fail("FAKE_CLIP_FAIL", std::nullopt);
  // The escape ends the literal piece: "\x9CA" would read as one escape and swallow the "A".
  const std::string text = "Smith, J. (2020). \xE2\x80\x9C" "A title\xE2\x80\x9D\n\tindented";
  ASSERT_TRUE(copy_text_to_clipboard_command(text));
  EXPECT_EQ(testing::read_text(log() / "xclip.data"), text);
  EXPECT_EQ(testing::read_text(log() / "xclip.args"), "-selection clipboard -t UTF8_STRING -i ");

  ::setenv("FAKE_CLIP_FAIL", "Error: Can't open display: :9", 1);
  auto refused = copy_text_to_clipboard_command("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to write clipboard text: xclip failed: exit status 1: Error: Can't open display: :9");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(copy_text_to_clipboard_command("x").error(),
            "Failed to write clipboard text: Clipboard unavailable: no Wayland or X11 session (WAYLAND_DISPLAY and "
            "DISPLAY are not set)");
}

// Captures what is written to standard error while `body` runs.
std::string captured_stderr(const std::function<void()>& body) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* out = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(out), 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);
  return testing::read_text(file);
}

TEST_F(DesktopShell, ChatMessagesArePrintedWholeAndNumbered) {
  const std::string three = captured_stderr([] {
    debug_log_llm_messages({{"system", "Be brief."}, {"user", "line one\nline two"}, {"assistant", ""}});
  });
  EXPECT_EQ(three,
            "\n[AskWithContext] LLM messages (complete list, from core):\n"
            "--- message 0 (system):\nBe brief.\n\n"
            "--- message 1 (user):\nline one\nline two\n\n"
            "--- message 2 (assistant):\n\n\n"
            "[AskWithContext] end of LLM messages\n\n");
  EXPECT_EQ(captured_stderr([] { debug_log_llm_messages({}); }),
            "\n[AskWithContext] LLM messages (complete list, from core):\n[AskWithContext] end of LLM messages\n\n");
  EXPECT_EQ(app_log().find("AskWithContext"), std::string::npos) << "standard error only";
}

}  // namespace
}  // namespace papyrel::desktop
