#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/process_groups.h"
#include "support/temp_dir.h"
#include "utils/clipboard.h"
#include "utils/process.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing::eventually;
using testing::live_group_members;
using testing::ScopedEnv;

ProcessResult run(std::vector<std::string> argv, ProcessOptions options = {}) {
  auto r = run_process(argv, options);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : ProcessResult{};
}

TEST(ProcessRunner, CapturesOutputsAndTheEnd) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
    std::string described;
  };
  const Case cases[] = {
      {"printf out; printf err >&2; exit 3", 3, 0, "out", "err", "exit status 3"},
      {"printf 'two\\nlines'", 0, 0, "two\nlines", "", "exit status 0"},
      {"kill -9 $$", -1, 9, "", "", "killed by signal 9"},
  };
  for (const Case& c : cases) {
    auto r = run({"sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.stdout_text, c.out) << c.script;
    EXPECT_EQ(r.stderr_text, c.err) << c.script;
    EXPECT_EQ(describe_process_end(r), c.described) << c.script;
    EXPECT_EQ(r.success(), c.exit_code == 0 && c.signal == 0);
  }
}

TEST(ProcessRunner, ArgumentsReachTheProgramUninterpreted) {
  auto r = run({"printf", "%s|%s", "$(id); echo hi", "a b"});
  EXPECT_EQ(r.stdout_text, "$(id); echo hi|a b");
}

TEST(ProcessRunner, LargeInputAndOutputFlowWithoutDeadlock) {
  std::string input(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  ProcessOptions options;
  options.stdin_data = input;
  auto r = run({"cat"}, options);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.stdout_text, input);

  // A reader that stops early leaves us with a closed pipe, not a dead process.
  auto head = run({"head", "-c", "3"}, options);
  EXPECT_TRUE(head.success()) << describe_process_end(head);
  EXPECT_EQ(head.stdout_text, input.substr(0, 3));
}

// The child would sleep for ten minutes: a run that ends long before that was ended by its limit.
// The limit is long enough for the child to print first on a busy machine.
TEST(ProcessRunner, TimeOutKillsTheChild) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(3);
  const auto start = Clock::now();
  auto r = run({"sh", "-c", "echo begun; exec sleep 600"}, options);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.stdout_text, "begun\n");
  EXPECT_EQ(describe_process_end(r, options), "timed out after 3000 ms");

  // The same for a child that closed its output but keeps running.
  options.timeout = std::chrono::milliseconds(200);
  auto quiet = run({"sh", "-c", "exec sleep 600 >&- 2>&-"}, options);
  EXPECT_TRUE(quiet.timed_out);
}

// The helper holds the pipes for ten minutes, past the run's limit: a run that waited for the pipes
// to close would end timed out.
TEST(ProcessRunner, StopsAtExitWhenABackgroundHelperKeepsThePipes) {
  ProcessOptions options;
  options.stop_reading_at_exit = true;
  options.timeout = std::chrono::seconds(60);
  auto r = run({"sh", "-c", "sleep 600 & echo $!"}, options);
  EXPECT_TRUE(r.success()) << describe_process_end(r, options);
  EXPECT_FALSE(r.timed_out);
  if (!r.stdout_text.empty()) ::kill(std::stoi(r.stdout_text), SIGKILL);
}

TEST(ProcessRunner, StartFailuresAreErrors) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "not-executable", "#!/bin/sh\n");
  const std::string plain = (dir.path() / "not-executable").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"papyrel-no-such-tool-here"}, "Failed to start papyrel-no-such-tool-here: not found on PATH"},
      {{plain}, "Failed to start " + plain + ": Permission denied"},
      {{(dir.path() / "missing").string()}, "Failed to start " + (dir.path() / "missing").string() +
                                                ": No such file or directory"},
      {{}, "Failed to start : empty program name"},
  };
  for (const auto& [argv, message] : cases) {
    auto r = run_process(argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
}

TEST(ProcessRunner, TheChildGetsNoDescriptorOfOurs) {
  testing::TempDir dir;
  const int fd = ::open((dir.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  ASSERT_GE(fd, 3);
  auto r = run({"sh", "-c", "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi"});
  ::close(fd);
  EXPECT_EQ(r.stdout_text, "clean\n");
}

TEST(ProcessRunner, WorkingFolderEnvironmentInputAndPriority) {
  testing::TempDir dir;
  ScopedEnv keep("PAPYREL_TEST_KEEP", "kept");
  ScopedEnv drop("PAPYREL_TEST_DROP", "dropped");
  ProcessOptions options;
  options.working_dir = dir.path();
  options.environment_changes = {{"PAPYREL_TEST_DROP", std::nullopt}, {"PAPYREL_TEST_SET", "a=b"},
                                 {"PAPYREL_TEST_KEEP", "replaced"}};
  options.stdin_from_dev_null = true;
  options.stdin_data = "never sent";
  options.nice_increment = 5;
  auto r = run({"sh", "-c",
                "pwd; echo \"${PAPYREL_TEST_DROP-unset} $PAPYREL_TEST_SET $PAPYREL_TEST_KEEP\"; "
                "readlink /proc/$$/fd/0; nice; cat"},
               options);
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(r.stdout_text,
            dir.path().string() + "\nunset a=b replaced\n/dev/null\n" + std::to_string(ours + 5) + "\n");
  // Our own environment is untouched.
  EXPECT_STREQ(std::getenv("PAPYREL_TEST_DROP"), "dropped");
}

// A program that prints without end costs bounded memory: each stream keeps its head and its tail,
// the bytes between are counted; past the output limit the run is stopped.
TEST(ProcessRunner, BoundedCaptureKeepsHeadAndTailAndTheOutputLimitStopsTheRun) {
  ProcessOptions options;
  options.capture_limit = ProcessOptions::CaptureLimit{6, 5};
  // 100,000 numbered lines on standard output, a short line on standard error.
  auto r = run({"sh", "-c", "seq 1 100000; printf short >&2"}, options);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.stdout_text, "1\n2\n3\n" "0000\n");
  std::uint64_t total = 0;
  for (int i = 1; i <= 100000; ++i) total += std::to_string(i).size() + 1;
  EXPECT_EQ(r.stdout_bytes, total);
  EXPECT_EQ(r.stdout_omitted, total - 11);
  EXPECT_EQ(r.stderr_text, "short");
  EXPECT_EQ(r.stderr_omitted, 0u);

  // A program that never stops printing is stopped once it passes the limit.
  options.output_limit = 4 * 1024 * 1024;
  options.timeout = std::chrono::seconds(60);
  const auto start = Clock::now();
  auto endless = run({"sh", "-c", "yes 'a line that repeats'"}, options);
  EXPECT_TRUE(endless.output_limited);
  EXPECT_FALSE(endless.timed_out);
  EXPECT_FALSE(endless.success());
  EXPECT_GT(endless.stdout_bytes, *options.output_limit);
  EXPECT_LE(endless.stdout_text.size(), 11u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(50));
}

TEST(ProcessRunner, AnEnvironmentOfTheCallersAlone) {
  ScopedEnv ours("PAPYREL_TEST_OURS", "ours");
  ProcessOptions options;
  options.clear_environment = true;
  options.environment_changes = {{"ONLY", "this"}};
  auto r = run({"/usr/bin/env"}, options);
  EXPECT_EQ(r.stdout_text, "ONLY=this\n");
}

// Confined to named folders, a program (and what it starts) reads and writes only there.
TEST(ProcessRunner, ConfinementKeepsTheProgramToItsFolders) {
  if (!file_confinement_available()) GTEST_SKIP() << "the kernel offers no Landlock file confinement";
  testing::TempDir dir;
  const fs::path work = dir / "work";
  const fs::path readable = dir / "readable";
  const fs::path secret = dir / "secret";
  fs::create_directories(work);
  testing::write_text(readable / "in.txt", "readable text");
  testing::write_text(secret / "secret.txt", "SECRET");
  ProcessOptions options;
  options.working_dir = work;
  options.confine_files = ProcessOptions::FileConfinement{{"/usr", "/lib", "/lib64", "/bin", "/etc/ld.so.cache",
                                                           readable},
                                                          {work, "/dev/null"}};
  const std::string script =
      "cat " + (readable / "in.txt").string() + "; echo; "
      "cat " + (secret / "secret.txt").string() + " 2>/dev/null || echo denied-read; "
      "echo written > out.txt && cat out.txt; "
      "(echo x > " + (readable / "new.txt").string() + ") 2>/dev/null || echo denied-write; "
      // What the program starts is confined as well.
      "sh -c 'cat " + (secret / "secret.txt").string() + "' 2>/dev/null || echo denied-child";
  auto r = run({"/bin/sh", "-c", script}, options);
  EXPECT_TRUE(r.files_confined);
  EXPECT_EQ(r.stdout_text, "readable text\ndenied-read\nwritten\ndenied-write\ndenied-child\n") << r.stderr_text;
  EXPECT_FALSE(fs::exists(readable / "new.txt"));
  EXPECT_EQ(testing::read_text(work / "out.txt"), "written\n");

  // Unconfined, the same program reads the file.
  auto open = run({"/bin/sh", "-c", "cat " + (secret / "secret.txt").string()});
  EXPECT_FALSE(open.files_confined);
  EXPECT_EQ(open.stdout_text, "SECRET");
}

TEST(ProcessRunner, StopAndTimeOutKillTheWholeProcessGroup) {
  testing::TempDir dir;
  const fs::path pids = dir.path() / "pids";
  // The child leads its group and leaves a grandchild that holds no pipe of ours.
  const std::string script = "sleep 600 >&- 2>&- & echo $! > " + pids.string() + "; echo started; exec sleep 600";
  int started_pid = -1;
  std::vector<std::string> order;
  int polls = 0;
  ProcessOptions options;
  options.own_process_group = true;
  options.poll_interval = std::chrono::milliseconds(10);
  options.on_started = [&](int pid) { started_pid = pid; };
  options.before_reap = [&] {
    // Still unreaped: the id names the child, and the group kill reached every member.
    order.push_back(::kill(started_pid, 0) == 0 ? "zombie" : "gone");
  };
  options.should_stop = [&] { return ++polls > 20; };
  const auto start = Clock::now();
  auto r = run({"sh", "-c", script}, options);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(300));  // long before the sleeps would end
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 9);
  EXPECT_EQ(order, std::vector<std::string>{"zombie"});
  const int grandchild = std::stoi(testing::read_text(pids));
  // Killed (it may take a moment to go); an orphan's zombie waits for the system to reap it, so
  // look at its state.
  std::string stat;
  EXPECT_TRUE(eventually([&] {
    stat = testing::read_text("/proc/" + std::to_string(grandchild) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << stat;

  ProcessOptions timed;
  timed.own_process_group = true;
  timed.timeout = std::chrono::milliseconds(200);
  auto t = run({"sh", "-c", "sleep 600 & exec sleep 600"}, timed);
  EXPECT_TRUE(t.timed_out);
}

// The parent is a process of its own here, killed with SIGKILL while its program (and a grandchild
// that left the program's pipes) still runs: the whole group ends with it.
TEST(ProcessRunner, TheGroupEndsWithItsParentHoweverTheParentEnds) {
  testing::TempDir dir;
  const fs::path group_file = dir.path() / "group";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ProcessOptions options;
    options.own_process_group = true;
    options.end_with_parent = true;
    options.on_started = [&](int pid) {
      const std::string text = std::to_string(pid);
      const int fd = ::open(group_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    };
    (void)run_process({"sh", "-c", "sleep 600 >&- 2>&- & exec sleep 600"}, options);
    ::_exit(0);
  }
  int group = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string text = testing::read_text(group_file);
    group = text.empty() ? 0 : std::stoi(text);
    return group > 0;
  }));
  // The watcher and the two sleeps run before the parent goes.
  ASSERT_TRUE(eventually([&] { return live_group_members(group) == 3; }));
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  EXPECT_TRUE(eventually([&] { return live_group_members(group) == 0; }));
  ::kill(-group, SIGKILL);  // nothing to do unless the test failed
}

// Under the watcher a run ends as the program ended, and a program that cannot start is an error.
TEST(ProcessRunner, AWatchedProgramEndsAsItEnded) {
  ProcessOptions options;
  options.own_process_group = true;
  options.end_with_parent = true;
  auto exited = run({"sh", "-c", "echo out; echo err >&2; exit 7"}, options);
  EXPECT_EQ(exited.exit_code, 7);
  EXPECT_EQ(exited.stdout_text, "out\n");
  EXPECT_EQ(exited.stderr_text, "err\n");
  auto killed = run({"sh", "-c", "kill -TERM $$"}, options);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.exit_code, -1);
  options.stdin_data = "through the watcher";
  EXPECT_EQ(run({"cat"}, options).stdout_text, "through the watcher");
  auto missing = run_process({"/nonexistent/papyrel-no-such-program"}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to start /nonexistent/papyrel-no-such-program: No such file or directory");
}

TEST(ProcessRunner, ExecutablesFromRelativePathEntriesCanBeRefused) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "planted-tool", "#!/bin/sh\n");
  ::chmod((dir.path() / "planted-tool").c_str(), 0755);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const char* path : {"", ".", "/nonexistent::", "./"}) {
    ScopedEnv scoped("PATH", path);
    EXPECT_TRUE(find_executable("planted-tool")) << path;
    EXPECT_FALSE(find_executable("planted-tool", PathSearch::absolute_folders_only)) << path;
  }
  ScopedEnv absolute("PATH", dir.path().string());
  EXPECT_EQ(find_executable("planted-tool", PathSearch::absolute_folders_only).value_or(""),
            dir.path() / "planted-tool");
  fs::current_path(old_cwd);
}

TEST(DetachedStart, AProgramThatEndsAtOnceIsToldApartFromOneThatRuns) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;  // nothing: still running after the watch
    int signal = 0;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 4", 4},
      {"kill -9 $$", std::nullopt, 9},
      {"exec sleep 600", std::nullopt},  // the id is the sleep's: killing it ends the case
  };
  for (const Case& c : cases) {
    // A watch long enough for the shell to start and end on a busy machine; the programs that end
    // end it early.
    auto start = start_detached({"sh", "-c", c.script}, std::chrono::seconds(5));
    ASSERT_TRUE(start) << start.error();
    EXPECT_GT(start->pid, 0);
    if (c.signal != 0) {
      ASSERT_TRUE(start->ended) << c.script;
      EXPECT_EQ(start->ended->signal, c.signal);
    } else if (c.exit_code) {
      ASSERT_TRUE(start->ended) << c.script;
      EXPECT_EQ(start->ended->exit_code, *c.exit_code) << c.script;
    } else {
      EXPECT_FALSE(start->ended) << c.script;
      ::kill(start->pid, SIGKILL);
    }
  }
  auto missing = start_detached({"papyrel-no-such-tool-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to start papyrel-no-such-tool-here: not found on PATH");
}

TEST(DetachedStart, RunsOnItsOwnWithoutOurInputAndIsReapedWhenItEnds) {
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  const fs::path input = dir.path() / "input";
  // Reads its standard input to the end: /dev/null ends at once, the host's requests never reach it.
  auto start = start_detached({"sh", "-c", "cat > '" + input.string() + "'; echo $$ > '" + pid_file.string() +
                                               "'; sleep 0.3"});
  ASSERT_TRUE(start) << start.error();
  ASSERT_FALSE(start->ended);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && testing::read_text(pid_file).size() > 1; }));
  EXPECT_EQ(testing::read_text(pid_file), std::to_string(start->pid) + "\n") << "the id is the started program's";
  EXPECT_EQ(testing::read_text(input), "");
  EXPECT_EQ(::getsid(start->pid), start->pid) << "a session of its own";
  // Once it ends nothing is left behind, not even a zombie (kill answers for zombies too).
  EXPECT_TRUE(eventually([&] { return ::kill(start->pid, 0) != 0 && errno == ESRCH; }));
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_fake_clipboard_tools(bin_.path(), log_.path()); }
  std::string logged(const char* tool, const char* what) {
    return testing::read_text(log_.path() / (std::string(tool) + "." + what));
  }
  testing::TempDir bin_;
  testing::TempDir log_;
};

TEST_F(Clipboard, TheSessionsToolGetsTheBytes) {
  ScopedEnv path("PATH", bin_.path().string());
  struct Case {
    std::optional<std::string> wayland;
    std::optional<std::string> display;
    const char* tool;
    const char* image_args;
    const char* text_args;
  };
  const Case cases[] = {
      {std::nullopt, ":9", "xclip", "-selection clipboard -t image/png -i ", "-selection clipboard -t UTF8_STRING -i "},
      {"wayland-0", ":9", "wl-copy", "--type image/png ", "--type text/plain;charset=utf-8 "},
  };
  for (const Case& c : cases) {
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    const std::string png("\x89PNG\r\n\x1a\n\0data", 13);
    // The tool's background child holds its output beyond the copy's time limit: a copy that waited
    // for it would fail.
    ASSERT_TRUE(copy_png_to_clipboard(png)) << c.tool;
    EXPECT_EQ(logged(c.tool, "args"), c.image_args);
    EXPECT_EQ(logged(c.tool, "data"), png);
    ASSERT_TRUE(copy_text_to_clipboard("h\xC3\xA9llo")) << c.tool;
    EXPECT_EQ(logged(c.tool, "args"), c.text_args);
    EXPECT_EQ(logged(c.tool, "data"), "h\xC3\xA9llo");
  }
}

TEST_F(Clipboard, UnavailableOrRefusingTools) {
  testing::TempDir empty;
  struct Case {
    std::string path;
    std::optional<std::string> wayland;
    std::optional<std::string> display;
    std::optional<std::string> fail;
    std::string error;
  };
  const Case cases[] = {
      {bin_.path().string(), std::nullopt, std::nullopt, std::nullopt,
       "Clipboard unavailable: no Wayland or X11 session (WAYLAND_DISPLAY and DISPLAY are not set)"},
      {empty.path().string(), std::nullopt, ":9", std::nullopt, "Clipboard unavailable: xclip is not on PATH"},
      {empty.path().string(), "w", ":9", std::nullopt, "Clipboard unavailable: neither wl-copy nor xclip is on PATH"},
      {bin_.path().string(), std::nullopt, ":9", "Error: Can't open display: :9",
       "xclip failed: exit status 1: Error: Can't open display: :9"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv fail("FAKE_CLIP_FAIL", c.fail);
    auto st = copy_png_to_clipboard("x");
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error(), c.error);
  }
}

TEST_F(Clipboard, ReadsTextAndTellsWhatCannotBePutBackAsText) {
  ScopedEnv path("PATH", bin_.path().string());
  struct Case {
    std::optional<std::string> wayland;
    std::vector<std::string> types;
    std::string text;
    ClipboardContent::Kind kind;
    std::string read_text;  // with kText
    std::string text_read;  // the event of the text read, with kText
  };
  using K = ClipboardContent::Kind;
  const Case cases[] = {
      {std::nullopt, {}, "", K::kEmpty, "", ""},
      {std::nullopt, {"UTF8_STRING", "STRING"}, "h\xC3\xA9llo\n\tend", K::kText, "h\xC3\xA9llo\n\tend",
       "xclip get UTF8_STRING"},
      {std::nullopt, {"STRING"}, "caf\xE9", K::kText, "caf\xC3\xA9", "xclip get STRING"},
      {std::nullopt, {"text/html", "text/plain;charset=utf-8", "text/plain"}, "<b>x</b>", K::kText, "<b>x</b>",
       "xclip get text/plain;charset=utf-8"},
      {std::nullopt, {"image/png"}, "\x89PNG", K::kOther, "", ""},
      {std::nullopt, {"UTF8_STRING", "image/png"}, "x", K::kOther, "", ""},
      {std::nullopt, {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"}, "file:///a", K::kOther, "", ""},
      {std::nullopt, {"text/html"}, "<b>x</b>", K::kOther, "", ""},
      {"wayland-0", {}, "", K::kEmpty, "", ""},
      {"wayland-0", {"text/plain;charset=utf-8", "UTF8_STRING"}, "w", K::kText, "w",
       "wl-paste get UTF8_STRING"},
      {"wayland-0", {"image/png"}, "p", K::kOther, "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", ":9");
    testing::set_fake_clipboard(log_.path(), c.types, c.text);
    std::filesystem::remove(log_.path() / "events");
    auto got = read_clipboard();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->types, c.types) << c.text;
    EXPECT_EQ(got->text, c.read_text);
    const auto events = testing::fake_desktop_events(log_.path());
    if (c.kind == K::kText) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1], c.text_read);
    } else {
      EXPECT_EQ(events.size(), 1u) << "only the list of types is read";
    }
  }
}

TEST_F(Clipboard, ReadFailuresAreErrors) {
  testing::TempDir empty;
  struct Case {
    std::string path;
    std::optional<std::string> wayland;
    std::optional<std::string> display;
    std::string error;
  };
  const Case cases[] = {
      {bin_.path().string(), std::nullopt, ":9", "xclip failed: exit status 1: Error: Can't open display: :9"},
      {bin_.path().string(), "w", std::nullopt, "wl-paste failed: exit status 1: Error: Can't open display: :9"},
      {empty.path().string(), "w", ":9", "Clipboard unavailable: neither wl-paste nor xclip is on PATH"},
      {bin_.path().string(), std::nullopt, std::nullopt,
       "Clipboard unavailable: no Wayland or X11 session (WAYLAND_DISPLAY and DISPLAY are not set)"},
  };
  testing::set_fake_clipboard(log_.path(), {"UTF8_STRING"}, "x");
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv fail("FAKE_CLIP_FAIL", "Error: Can't open display: :9");
    auto got = read_clipboard();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}


// A write to a pipe nobody reads any more fails with EPIPE; it neither kills this process (the
// signal's default disposition is in force here) nor leaves the signal pending for a later unblock.
TEST(WriteNoSigpipe, ClosedReaderFailsWithEpipe) {
  struct sigaction previous {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(write_no_sigpipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fds[1]);

  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(write_no_sigpipe(fds[1], "ab", 2), 2);
  char got[2] = {};
  EXPECT_EQ(::read(fds[0], got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  ::close(fds[0]);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace papyrel::utils
