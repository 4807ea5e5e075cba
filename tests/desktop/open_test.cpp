#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/viewer.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"

namespace papyrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

constexpr SearchPauses kQuick{0ms, 0ms, {{0ms, 0ms, 0ms, 0ms}}};

// A desktop of fake tools on an otherwise empty PATH, and a PDF to open.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf_ = tmp_.path() / "My Papers" / "a #1.pdf";
    testing::write_text(pdf_, "%PDF-1.4\n");
    fs::create_directories(bin());
    fs::create_directories(log());
  }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path log() const { return tmp_.path() / "log"; }
  std::string url(std::optional<std::uint32_t> page = std::nullopt) const {
    return build_pdf_file_url(pdf_.string(), page);
  }
  Strings events() const { return testing::fake_desktop_events(log()); }
  std::string pid() const {
    const std::string text = testing::read_text(log() / "viewer.pid");
    return text.substr(0, text.find('\n'));
  }
  void touch(const std::string& name, const std::string& text = "") const { testing::write_text(log() / name, text); }

  testing::TempDir tmp_;
  fs::path pdf_;
};

TEST_F(Desktop, TheFirstBrowserOnPathOpensANewWindowAtThePage) {
  struct Case {
    Strings working;  // launchers that start
    Strings failing;  // launchers that end at once with exit status 1
    bool opener = true;  // xdg-open present
    std::string backend;
    Strings tried;  // the programs started, in order
  };
  const Case cases[] = {
      {{"firefox", "chromium"}, {}, true, "chrome-external", {"chromium"}},
      {{"google-chrome-stable", "microsoft-edge", "chromium-browser"}, {}, true, "chrome-external", {"google-chrome-stable"}},
      {{"firefox"}, {}, true, "firefox-external", {"firefox"}},
      {{"microsoft-edge-stable", "firefox"}, {"google-chrome", "chromium"}, true, "chrome-external",
       {"google-chrome", "chromium", "microsoft-edge-stable"}},
      {{}, {"chromium", "firefox"}, true, "system-default", {"chromium", "firefox", "xdg-open"}},
      {{}, {}, true, "system-default", {"xdg-open"}},
  };
  for (const Case& c : cases) {
    testing::TempDir bin, log;
    for (const auto& name : c.working) testing::write_fake_launcher(bin.path(), log.path(), name);
    for (const auto& name : c.failing) testing::write_fake_launcher(bin.path(), log.path(), name, 1);
    if (c.opener) testing::write_fake_launcher(bin.path(), log.path(), "xdg-open", 0, false);
    ScopedEnv path("PATH", bin.path().string());
    ScopedEnv display("DISPLAY", std::nullopt);

    auto outcome = open_pdf_in_browser(pdf_.string(), 7, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->viewer_backend, c.backend);
    EXPECT_FALSE(outcome->search_requested);
    EXPECT_FALSE(outcome->search_performed);

    Strings expected;
    for (const auto& name : c.tried)
      expected.push_back(name == "xdg-open" ? "xdg-open " + url() : name + " --new-window " + url(7));
    EXPECT_EQ(testing::fake_desktop_events(log.path()), expected) << c.backend;
    const std::string last = c.tried.back();
    // Exactly these arguments, one URL with the page for a browser and none for the opener.
    EXPECT_EQ(testing::read_text(log.path() / (last + ".args")),
              last == "xdg-open" ? url() + "\n" : "--new-window\n" + url(7) + "\n");
  }
}

TEST_F(Desktop, OpenFailuresAreErrors) {
  struct Case {
    fs::path file;
    std::optional<int> opener_exit;  // xdg-open present, ending with this status
    std::string error;
  };
  const Case cases[] = {
      {pdf_, std::nullopt, "Failed to open URL: Failed to start xdg-open: not found on PATH"},
      {pdf_, 4, "Failed to open URL: xdg-open failed: exit status 4 (the action failed)"},
      {pdf_, 3, "Failed to open URL: xdg-open failed: exit status 3 (a required tool could not be found)"},
      {tmp_.path() / "missing.pdf", 0, "PDF file not found: " + (tmp_.path() / "missing.pdf").string()},
      {tmp_.path() / "My Papers", 0, "PDF file not found: " + (tmp_.path() / "My Papers").string()},
  };
  for (const Case& c : cases) {
    testing::TempDir bin, log;
    if (c.opener_exit) testing::write_fake_launcher(bin.path(), log.path(), "xdg-open", *c.opener_exit, false);
    if (c.error.rfind("PDF file", 0) == 0) testing::write_fake_launcher(bin.path(), log.path(), "chromium");
    ScopedEnv path("PATH", bin.path().string());
    auto outcome = open_pdf_in_browser(c.file.string(), 1, "x");
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
    if (c.error.rfind("PDF file", 0) == 0) {
      EXPECT_EQ(testing::fake_desktop_events(log.path()), Strings{}) << "nothing is started for a missing file";
    }
  }
}

TEST_F(Desktop, CapabilitiesTellWhatAnOpenWouldDoNow) {
  struct Case {
    Strings tools;
    std::optional<std::string> display;
    PdfViewerCapabilities expected;
  };
  const Case cases[] = {
      {{"chromium", "xdotool", "xclip", "xdg-open"}, ":99", {"chrome-external", true, true}},
      {{"firefox", "xdotool", "xclip"}, ":99", {"firefox-external", true, true}},
      {{"chromium", "xclip"}, ":99", {"chrome-external", true, false}},
      {{"chromium", "xdotool"}, ":99", {"chrome-external", true, false}},
      {{"chromium", "xdotool", "xclip"}, std::nullopt, {"chrome-external", true, false}},
      {{"xdg-open", "xdotool", "xclip"}, ":99", {"system-default", false, false}},
  };
  for (const Case& c : cases) {
    testing::TempDir bin;
    for (const auto& tool : c.tools) testing::write_fake_launcher(bin.path(), log(), tool);
    ScopedEnv path("PATH", bin.path().string());
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    const auto got = get_pdf_viewer_capabilities();
    EXPECT_EQ(got.viewer_backend, c.expected.viewer_backend);
    EXPECT_EQ(got.supports_page_jump, c.expected.supports_page_jump) << c.expected.viewer_backend;
    EXPECT_EQ(got.supports_search_in_viewer, c.expected.supports_search_in_viewer)
        << c.tools.size() << " tools, display " << c.display.value_or("-");
  }
}

// The in-viewer search on a desktop with a browser, xdotool and xclip, whose clipboard holds text
// another program copied.
class Search : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    testing::write_fake_launcher(bin(), log(), "chromium");
    testing::write_fake_launcher(bin(), log(), "xdg-open", 0, false);
    testing::write_fake_xdotool(bin(), log());
    testing::write_fake_clipboard_tools(bin(), log());
    testing::set_fake_clipboard(log(), {"UTF8_STRING", "STRING"}, "earlier text");
  }
  Result<PdfOpenOutcome> open(const std::optional<std::string>& search) {
    return open_pdf_in_browser(pdf_.string(), 2, search, kQuick);
  }
  ScopedEnv path_{"PATH", (tmp_.path() / "bin").string()};
  ScopedEnv display_{"DISPLAY", ":99"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv fail_{"FAKE_CLIP_FAIL", std::nullopt};
};

TEST_F(Search, TypesIntoTheStartedBrowsersWindowAndGivesTheClipboardBack) {
  auto outcome = open("  needle\tword \n");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->viewer_backend, "chrome-external");
  EXPECT_TRUE(outcome->search_requested);
  EXPECT_TRUE(outcome->search_supported);
  EXPECT_TRUE(outcome->search_performed);
  const Strings expected = {
      "chromium --new-window " + url(2),
      "xdotool search --onlyvisible --pid " + pid(),
      "xdotool windowactivate 4242",  // the top one of the process's windows
      "xclip get TARGETS",
      "xclip get UTF8_STRING",
      "xclip set needle\tword",  // only the ends trimmed
      "xdotool key ctrl+f active=4242",
      "xdotool key ctrl+a active=4242",
      "xdotool key BackSpace active=4242",
      "xdotool key ctrl+v active=4242",
      "xdotool key Return active=4242",
      "xclip set earlier text",
  };
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(testing::fake_clipboard_text(log()), "earlier text");
}

TEST_F(Search, AnEmptyClipboardIsLeftEmptyOfOurText) {
  testing::set_fake_clipboard(log(), {});
  auto outcome = open("needle");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->search_performed);
  const Strings all = events();
  const Strings tail(all.end() - 2, all.end());
  EXPECT_EQ(tail, (Strings{"xdotool key Return active=4242", "xclip set "}));
  EXPECT_EQ(testing::fake_clipboard_text(log()), "");
}

TEST_F(Search, NothingIsTypedWhereItCouldHitAnotherWindowOrLoseTheClipboard) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool supported;
    Strings after_launch;  // the desktop calls after the browser's (or the opener's) start
    Strings clipboard_types = {"UTF8_STRING", "STRING"};
    std::string clipboard_text = "earlier text";
  };
  const std::string search = "xdotool search --onlyvisible --pid ";
  const Case cases[] = {
      {"clipboard holds an image",
       [&] { testing::set_fake_clipboard(log(), {"image/png"}, "\x89PNG"); },
       true,
       {search + "PID", "xdotool windowactivate 4242", "xclip get TARGETS"},
       {"image/png"},
       "\x89PNG"},
      {"clipboard holds copied files",
       [&] {
         testing::set_fake_clipboard(log(), {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"},
                                     "file:///x");
       },
       true,
       {search + "PID", "xdotool windowactivate 4242", "xclip get TARGETS"},
       {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"},
       "file:///x"},
      {"clipboard cannot be read", [&] { ::setenv("FAKE_CLIP_FAIL", "Error: Can't open display", 1); }, true,
       {search + "PID", "xdotool windowactivate 4242", "xclip get TARGETS"}},
      {"the browser shows no window of its own (it handed the URL to a running one)",
       [&] { touch("no-window"); },
       true,
       {search + "PID"}},
      {"the window manager refuses to activate the window", [&] { touch("refuse-activate"); }, true,
       {search + "PID", "xdotool windowactivate 4242"}},
      {"another program takes the focus while typing",
       [&] { touch("steal-focus-after", "ctrl+f\n"); },
       true,
       {search + "PID", "xdotool windowactivate 4242", "xclip get TARGETS", "xclip get UTF8_STRING",
        "xclip set needle", "xdotool key ctrl+f active=4242", "xclip set earlier text"},
       {"UTF8_STRING"}},
      {"no display", [&] { ::unsetenv("DISPLAY"); }, false, {}},
      {"no xdotool", [&] { fs::remove(bin() / "xdotool"); }, false, {}},
      {"no clipboard tool", [&] { fs::remove(bin() / "xclip"); }, false, {}},
      {"no browser: the default handler opened the file", [&] { fs::remove(bin() / "chromium"); }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir restore_bin;
    fs::copy(bin(), restore_bin.path(), fs::copy_options::overwrite_existing);
    testing::set_fake_clipboard(log(), {"UTF8_STRING", "STRING"}, "earlier text");
    c.setup();

    auto outcome = open("needle");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->search_requested);
    EXPECT_EQ(outcome->search_supported, c.supported);
    EXPECT_FALSE(outcome->search_performed);
    Strings got = events();
    ASSERT_FALSE(got.empty());
    got.erase(got.begin());  // the launch
    for (std::string& line : got)
      if (line.rfind(search, 0) == 0) line = search + "PID";
    EXPECT_EQ(got, c.after_launch);
    ::unsetenv("FAKE_CLIP_FAIL");
    EXPECT_EQ(testing::fake_clipboard_types(log()), c.clipboard_types);
    EXPECT_EQ(testing::fake_clipboard_text(log()), c.clipboard_text);

    ::setenv("DISPLAY", ":99", 1);
    for (const char* state : {"events", "viewer.pid", "no-window", "refuse-activate", "steal-focus-after", "active"})
      fs::remove(log() / state);
    fs::copy(restore_bin.path(), bin(), fs::copy_options::overwrite_existing);
  }
}

TEST_F(Search, ABlankSearchTextTouchesNeitherWindowsNorTheClipboard) {
  for (const std::optional<std::string>& text : {std::optional<std::string>(" \t\n"), std::optional<std::string>()}) {
    auto outcome = open(text);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->search_requested);
    EXPECT_TRUE(outcome->search_supported);
    EXPECT_FALSE(outcome->search_performed);
    EXPECT_EQ(events(), Strings{"chromium --new-window " + url(2)});
    fs::remove(log() / "events");
  }
}

TEST_F(Search, SearchesAtTheSameTimeDoNotTakeEachOthersTextForTheUsers) {
  testing::write_text(log() / "viewer.pid", "4711\n");
  const SearchPauses slow{0ms, 20ms, {{20ms, 20ms, 20ms, 20ms}}};
  std::vector<std::thread> threads;
  std::vector<Status> results(3);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = trigger_in_viewer_search(4711, "needle " + std::to_string(i), slow); });
  for (auto& t : threads) t.join();
  for (const Status& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(testing::fake_clipboard_text(log()), "earlier text");
  // Each search saves the user's text and puts it back before the next one looks at the clipboard.
  Strings sets;
  for (const std::string& line : events())
    if (line.rfind("xclip set ", 0) == 0) sets.push_back(line.substr(10));
  ASSERT_EQ(sets.size(), 6u);
  for (std::size_t i = 1; i < sets.size(); i += 2) EXPECT_EQ(sets[i], "earlier text");
}

TEST_F(Search, WithoutAProcessIdNothingIsLookedFor) {
  auto st = trigger_in_viewer_search(std::nullopt, "needle", kQuick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "No browser process was started for this file; keys are only typed into a viewer window this program "
            "opened");
  EXPECT_EQ(events(), Strings{});
}

}  // namespace
}  // namespace papyrel::desktop
