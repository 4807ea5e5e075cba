// The one child-process runner: starts a program with an argument vector (never through a shell),
// feeds it bytes on standard input, captures standard output and standard error, enforces a
// time-out and reports how the program ended. The child inherits the environment (less or plus the
// changes asked for) and the current folder (unless another is named), and no file descriptor of
// ours besides its three standard ones.
//
// The run is one loop over the child's pipes on the calling thread; every way a run can end early
// (time-out, a stop asked for by the caller) goes through one kill point, which kills the child's
// whole process group when it has one of its own. The child is reaped only after `before_reap`
// has run, so a caller that keeps its process id for another thread to kill can withdraw it while
// the id still names that child.
//
// A run can keep only the head and the tail of what the program prints (a program that prints
// without end then costs bounded memory), stop the program once it has printed too much, start it
// with an environment of the caller's alone, and confine it and everything it starts to named files
// and folders (the kernel's Landlock, where the system offers it).
//
// Programs that must outlive the call (a browser, the desktop's opener) are started with
// start_detached instead: same start-up and error texts, no pipes, and the caller learns the
// process id and whether the program ended at once.
//
// Long-lived helpers that the caller talks to over their standard input and output (the PDF
// workers) are started with start_piped_child: the caller keeps both pipe ends, the child shares
// our standard error, and limits on its address space, processor time and core files are set in
// the child before it executes, so they hold from its first instruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"
#include "utils/unique_fd.h"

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

  // The child's working folder; by default ours.
  std::optional<std::filesystem::path> working_dir;
  // Changes to the inherited environment, in order: a value sets the variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  // Standard input from /dev/null instead of a pipe (`stdin_data` is then not used).
  bool stdin_from_dev_null = false;
  // The child leads a process group of its own; every kill goes to the whole group, and members
  // still left when the child ends are killed with SIGKILL before it is reaped.
  bool own_process_group = false;
  // With own_process_group: the group ends when this process ends, however it ends (SIGKILL, a
  // crash). The group is then led by a small watcher, a copy of this process that starts the
  // program, waits for it and ends as it ended (exit status or signal); it has the system signal it
  // when the thread that started it dies (the parent-death signal, which the program's own children
  // would not inherit) and then kills the whole group. The process id the caller learns is the
  // watcher's, which is the group's id.
  bool end_with_parent = false;
  // Added to the child's nice value (a lower priority); 0 keeps ours.
  int nice_increment = 0;
  // Asked at least every `poll_interval` while the child runs; true kills it (or its group) and
  // ends the run with `stopped` set.
  std::function<bool()> should_stop;
  std::chrono::milliseconds poll_interval{40};
  // Called with the child's process id once it runs.
  std::function<void(int pid)> on_started;
  // Called once the child has ended (or was killed), before it is reaped.
  std::function<void()> before_reap;

  // Start from an empty environment (then apply `environment_changes`) instead of ours.
  bool clear_environment = false;
  // Keep of each output stream only its first `head` and its last `tail` bytes; the bytes between
  // are counted (`stdout_omitted`, `stderr_omitted`) and dropped as they arrive.
  struct CaptureLimit {
    std::size_t head = 0;
    std::size_t tail = 0;
  };
  std::optional<CaptureLimit> capture_limit;
  // The run is stopped (the child, or its group, killed) once both streams together have carried
  // more than this many bytes; the result then has `output_limited` set.
  std::optional<std::uint64_t> output_limit;
  // The program and everything it starts may open only these files and folders (with everything
  // below them): `read_only` to read, list and run, `read_write` also to write, create, rename and
  // remove. Entries that do not exist are skipped. Where the kernel offers no such confinement the
  // program runs unconfined and the result says so (`files_confined` false); a confinement the
  // kernel offers but refuses to apply fails the start.
  struct FileConfinement {
    std::vector<std::filesystem::path> read_only;
    std::vector<std::filesystem::path> read_write;
  };
  std::optional<FileConfinement> confine_files;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status when the program exited, else -1
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  bool stopped = false;  // `should_stop` ended the run
  std::string stdout_text;  // with a capture limit: the head, then the tail
  std::string stderr_text;
  // Bytes each stream carried in all, and (with a capture limit) those left out of the text.
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  std::uint64_t stdout_omitted = 0;
  std::uint64_t stderr_omitted = 0;
  bool output_limited = false;  // `output_limit` ended the run
  bool files_confined = false;  // `confine_files` was in force

  bool success() const { return exit_code == 0 && signal == 0 && !timed_out && !output_limited; }
};

// Runs argv[0] (a path, or a name looked up on PATH at call time) with argv. Errors only when the
// program cannot be started: "Failed to start {program}: {reason}" (not found on PATH, not
// executable, ...) or "Failed to start {program}: {system call}: {reason}". A program that starts
// and fails is a result, not an error.
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

enum class PathSearch {
  all_folders,            // an empty or relative PATH entry is read against the current folder
  absolute_folders_only,  // such entries are skipped: nothing in the current folder is taken
};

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
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     PathSearch search = PathSearch::all_folders);

// Whether the kernel can confine a program to named files (ProcessOptions::confine_files).
bool file_confinement_available();

// "exit status 2", "killed by signal 9" or "timed out after 1500 ms" (with the time-out given).
std::string describe_process_end(const ProcessResult& result, const ProcessOptions& options = {});

// Limits set in a child before it executes (setrlimit). An exceeded address-space limit makes its
// allocations fail; passing the soft processor-time limit sends it SIGXCPU, the hard one SIGKILL.
struct ChildLimits {
  std::optional<std::uint64_t> address_space_bytes;  // RLIMIT_AS, soft and hard
  std::optional<std::uint64_t> cpu_seconds;          // RLIMIT_CPU soft; the hard limit stays open
  bool no_core_files = false;                        // RLIMIT_CORE 0
};

struct PipedChildOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  ChildLimits limits;
  // The system kills the child (SIGKILL) when the thread that started it ends, and so when this
  // process ends however it ends. The signal follows the starting thread, not the process: start
  // such children from a thread that lives as long as they should.
  bool kill_with_starting_thread = false;
};

// A child started by start_piped_child: its process id and our ends of its standard input and
// standard output pipes (both close on exec in this process).
struct PipedChild {
  int pid = -1;
  UniqueFd to_child;
  UniqueFd from_child;
};

// Starts argv[0] (a path, or a name looked up on PATH) with its standard input and output as pipes
// to us and its standard error shared with ours. Errors are those of run_process. The caller ends
// it (its input closed, kill_child) and reaps it with wait_child.
Result<PipedChild> start_piped_child(const std::vector<std::string>& argv, const PipedChildOptions& options = {});

// One write(2) to a child's pipe that does not let a closed pipe raise SIGPIPE in this process: the
// write fails with EPIPE instead, whatever the process's disposition of the signal is.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

// SIGKILL to a child of ours that has not been reaped yet.
void kill_child(int pid);
// Waits for the child to end and reaps it; the result has its exit status or signal.
ProcessResult wait_child(int pid);
// The same without waiting: nothing while it still runs.
std::optional<ProcessResult> try_wait_child(int pid);

// What the system reports of a running process: the processor time all its threads have used
// (user and system, those that ended included), its scheduling state and its resident memory.
struct ProcessUsage {
  std::chrono::nanoseconds cpu_time{0};
  // 'R' running, 'S' or 'D' sleeping, 'T' or 't' stopped, 'Z' ended and not reaped, ...
  char state = '?';
  std::uint64_t resident_bytes = 0;

  bool stopped() const { return state == 'T' || state == 't'; }
  bool ended() const { return state == 'Z' || state == 'X'; }
};
// Nothing when the process is gone or cannot be read.
std::optional<ProcessUsage> read_process_usage(int pid);

}  // namespace papyrel::utils
