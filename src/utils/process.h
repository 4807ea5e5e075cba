// The one child-process runner: starts a program with an argument vector (never through a shell),
// feeds it bytes on standard input, captures standard output and standard error, enforces a
// time-out and reports how the program ended. The child inherits the environment and the current
// folder, and no file descriptor of ours besides its three standard ones.
//
// The run is one loop over the child's pipes on the calling thread; every way a run can end early
// (time-out today) goes through one kill point, so a process-group mode or a cancel flag is an
// added option and an added check in that loop.
//
// Programs that must outlive the call (a browser, the desktop's opener) are started with
// start_detached instead: same start-up and error texts, no pipes, and the caller learns the
// process id and whether the program ended at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

struct ProcessOptions {
  // Written to the child's standard input, which is then closed (closed at once when empty).
  std::string stdin_data;
  // The child is killed (SIGKILL) when it runs longer; the result then has `timed_out` set.
  std::optional<std::chrono::milliseconds> timeout;
  // Programs that fork a helper to stay in the background (the clipboard servers do) leave it
  // holding the output pipes: with this set the run ends when the started program exits, and
  // output not yet written by then is not waited for.
  bool stop_reading_at_exit = false;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status when the program exited, else -1
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code == 0 && signal == 0 && !timed_out; }
};

// Runs argv[0] (a path, or a name looked up on PATH at call time) with argv. Errors only when the
// program cannot be started: "Failed to start {program}: {reason}" (not found on PATH, not
// executable, ...) or "Failed to start {program}: {system call}: {reason}". A program that starts
// and fails is a result, not an error.
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program started by start_detached.
struct DetachedStart {
  int pid = -1;
  // Set when the program ended within the watch time (`stdout_text` and `stderr_text` stay empty:
  // its output is not captured).
  std::optional<ProcessResult> ended;
};

// Starts argv like run_process but leaves it running on its own: in a session of its own, standard
// input from /dev/null (it must never read the host's requests), standard output and error shared
// with ours, reaped in the background once it ends. Waits up to `watch` for it to end, so that a
// program that fails at once is told apart from one that runs. Errors are those of run_process.
Result<DetachedStart> start_detached(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds watch = std::chrono::milliseconds(0));

// The first executable file of that name in the folders of PATH, or nothing.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// "exit status 2", "killed by signal 9" or "timed out after 1500 ms" (with the time-out given).
std::string describe_process_end(const ProcessResult& result, const ProcessOptions& options = {});

}  // namespace papyrel::utils
