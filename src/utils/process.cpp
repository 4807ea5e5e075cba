#include "utils/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/unique_fd.h"

extern char** environ;

namespace papyrel::utils {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errf("pipe: {}", std::strerror(errno));
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return Ok();
}

// What the child sets up for itself between fork and exec.
struct ChildSetup {
  const char* working_dir = nullptr;
  char* const* envp = nullptr;
  bool own_process_group = false;
  bool new_session = false;  // a session (and group) of its own, for programs left running
  int nice_increment = 0;
  // Start the program under a watcher that kills the group when `parent` dies.
  bool end_with_parent = false;
  pid_t parent = -1;
  // A Landlock rule set to put the child under, or -1.
  int confinement = -1;
  // SIGKILL when the starting thread of `parent` ends (no watcher).
  bool kill_with_starting_thread = false;
  // Limits set before exec; RLIM_INFINITY leaves one as it is.
  rlim_t address_space = RLIM_INFINITY;
  rlim_t cpu_seconds = RLIM_INFINITY;
  bool no_core_files = false;
};

// The watcher's parent-death signal: the whole group goes, the watcher with it.
void kill_own_group(int) { ::kill(0, SIGKILL); }

// Closes every descriptor from `first` on.
void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) ::close(static_cast<int>(fd));
}

// In the watcher (the group's leader): waits for the program and ends as it ended.
[[noreturn]] void watch_program(pid_t program) {
  close_from(0);  // no pipe of the run stays open through the watcher
  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// In the child, between fork and exec: only async-signal-safe calls (and two plain system calls for
// the priority).
[[noreturn]] void exec_child(const char* program, char* const* argv, int in, int out, int err, int report,
                             const ChildSetup& setup) {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // The host ignores both; a program it runs starts with the usual dispositions.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  auto fail = [report]() {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  if (setup.new_session) ::setsid();
#ifdef SYS_landlock_restrict_self
  if (setup.confinement >= 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail();
    if (::syscall(SYS_landlock_restrict_self, setup.confinement, 0u) != 0) fail();
  }
#endif
  if (setup.own_process_group && ::setpgid(0, 0) != 0) fail();
  if (setup.kill_with_starting_thread) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent) ::_exit(127);  // the parent died before the signal was set
  }
  if (setup.address_space != RLIM_INFINITY) {
    const rlimit limit{setup.address_space, setup.address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) fail();
  }
  if (setup.cpu_seconds != RLIM_INFINITY) {
    rlimit limit{};
    ::getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = setup.cpu_seconds;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_CPU, &limit) != 0) fail();
  }
  if (setup.no_core_files) {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
  }
  if (setup.own_process_group && setup.end_with_parent) {
    struct sigaction on_death {};
    on_death.sa_handler = kill_own_group;
    ::sigaction(SIGTERM, &on_death, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != setup.parent) kill_own_group(0);  // the parent died before the signal was set
    // _Fork runs no fork handlers: this copy of a threaded process may hold none of their locks.
    const pid_t program = ::_Fork();
    if (program < 0) fail();
    if (program > 0) watch_program(program);
    ::signal(SIGTERM, SIG_DFL);
  }
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
  if (setup.nice_increment != 0) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, current + setup.nice_increment);
  }
  if (setup.working_dir != nullptr && ::chdir(setup.working_dir) != 0) fail();
  // Every other descriptor closes at exec (the report pipe on success, too).
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execve(program, argv, setup.envp != nullptr ? setup.envp : environ);
  fail();
  ::_exit(127);
}

// The inherited environment with `changes` applied in order ("NAME=value" texts).
std::vector<std::string> changed_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes, bool start_empty) {
  std::vector<std::string> env;
  if (!start_empty)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// What one output stream carried: all of it, or its head and its tail with the bytes between
// counted and dropped.
class Capture {
 public:
  Capture(std::string& text, std::uint64_t& total, std::uint64_t& omitted,
          const std::optional<ProcessOptions::CaptureLimit>& limit)
      : text_(text), total_(total), omitted_(omitted), limit_(limit) {}

  void append(const char* data, std::size_t size) {
    total_ += size;
    if (!limit_) {
      text_.append(data, size);
      return;
    }
    if (text_.size() < limit_->head) {
      const std::size_t take = std::min(size, limit_->head - text_.size());
      text_.append(data, take);
      data += take;
      size -= take;
    }
    tail_.append(data, size);
    // Trimmed in steps, so that each byte is moved a bounded number of times.
    if (tail_.size() > 2 * limit_->tail + 65536) trim_tail();
  }

  // Puts the kept tail after the head.
  void finish() {
    if (!limit_) return;
    trim_tail();
    text_ += tail_;
    tail_.clear();
  }

 private:
  void trim_tail() {
    if (tail_.size() <= limit_->tail) return;
    const std::size_t drop = tail_.size() - limit_->tail;
    omitted_ += drop;
    tail_.erase(0, drop);
  }

  std::string& text_;
  std::uint64_t& total_;
  std::uint64_t& omitted_;
  const std::optional<ProcessOptions::CaptureLimit>& limit_;
  std::string tail_;
};

// Appends what can be read now; false once the pipe is at its end (or broken).
bool read_available(UniqueFd& fd, Capture& out) {
  char buffer[65536];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

// Collects what the pipes hold right now without waiting for more.
void drain_now(UniqueFd& out, Capture& out_text, UniqueFd& err, Capture& err_text) {
  for (auto [fd, text] : {std::pair<UniqueFd*, Capture*>{&out, &out_text}, {&err, &err_text}}) {
    if (!fd->valid()) continue;
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    while (fd->valid()) {
      char buffer[65536];
      ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      fd->reset();
    }
  }
}

#ifdef SYS_landlock_create_ruleset
// The kernel's Landlock version, or 0 when it offers none.
int landlock_abi() {
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

// A rule set for `confinement`: every file right the kernel knows is handled (so denied unless a
// rule grants it), and the rules grant each listed path its rights. Error: the system's message.
Result<UniqueFd> make_landlock_ruleset(const ProcessOptions::FileConfinement& confinement) {
  constexpr std::uint64_t kFileRights =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
  constexpr std::uint64_t kReadRights =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  std::uint64_t handled = kFileRights | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                          LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                          LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                          LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  std::uint64_t file_rights = kFileRights;
  const int abi = landlock_abi();
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) {
    handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
    file_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
#endif
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  // Only the size of the attribute this kernel version knows.
  UniqueFd ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr.handled_access_fs, 0u)));
  if (!ruleset.valid()) return Errf("landlock_create_ruleset: {}", std::strerror(errno));
  auto add = [&](const fs::path& path, std::uint64_t rights) -> Status {
    UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid()) return {};  // nothing there: nothing to grant
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return {};
    landlock_path_beneath_attr rule{};
    // A file takes the rights a file can have; a folder all of them, for what lies below it.
    rule.allowed_access = S_ISDIR(st.st_mode) ? (rights & handled) : (rights & file_rights);
    rule.parent_fd = target.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0u) != 0)
      return Errf("landlock_add_rule {}: {}", path.string(), std::strerror(errno));
    return {};
  };
  for (const auto& path : confinement.read_only) PAPYREL_CHECK(add(path, kReadRights));
  for (const auto& path : confinement.read_write) PAPYREL_CHECK(add(path, handled));
  return ruleset;
}
#endif

void record_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Ends the child early (with its group when it leads one); the one place where a run is cut short.
void stop_child(pid_t pid, bool group) { ::kill(group ? -pid : pid, SIGKILL); }

// True once the child has ended; it stays a zombie (its id still its own) until reap() runs.
bool child_ended(pid_t pid, bool block) {
  siginfo_t info{};
  for (;;) {
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (rc == 0) return block || info.si_pid == pid;
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
}

// Kills what is left of the child's group, lets the caller withdraw the child's id, then reaps it.
void reap(pid_t pid, const ProcessOptions& options, ProcessResult& result) {
  child_ended(pid, true);
  if (options.own_process_group) ::kill(-pid, SIGKILL);
  if (options.before_reap) options.before_reap();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  record_status(status, result);
}

// The file to execute for argv[0]: a path as given, a bare name looked up on PATH now.
Result<fs::path> program_path(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Err("Failed to start : empty program name");
  const std::string& name = argv[0];
  if (name.find('/') != std::string::npos) return fs::path(name);
  auto found = find_executable(name);
  if (!found) return Errf("Failed to start {}: not found on PATH", name);
  return *found;
}

std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// After fork: the child reports exec's errno on the report pipe, or closes it by executing.
Status wait_for_exec(pid_t pid, const std::string& name, UniqueFd& report_read, UniqueFd& report_write) {
  report_write.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errf("Failed to start {}: {}", name, std::strerror(exec_errno));
  }
  return Ok();
}

}  // namespace

bool file_confinement_available() {
#ifdef SYS_landlock_create_ruleset
  return landlock_abi() >= 1;
#else
  return false;
#endif
}

std::optional<fs::path> find_executable(std::string_view name, PathSearch search) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs(path);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    if (search == PathSearch::absolute_folders_only && (dir.empty() || dir.front() != '/')) {
      start = end + 1;
      continue;
    }
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  PAPYREL_TRY(const fs::path program, program_path(argv));
  const std::string& name = argv[0];

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write, report_read, report_write;
  for (auto [r, w] : {std::pair<UniqueFd*, UniqueFd*>{&in_read, &in_write}, {&out_read, &out_write},
                      {&err_read, &err_write}, {&report_read, &report_write}}) {
    if (auto st = make_pipe(*r, *w); !st) return Errf("Failed to start {}: {}", name, st.error());
  }

  if (options.stdin_from_dev_null) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return Errf("Failed to start {}: open /dev/null: {}", name, std::strerror(errno));
    in_read = UniqueFd(null_fd);
    in_write.reset();
  }

  std::vector<char*> args = c_arguments(argv);
  const std::string program_text = program.string();
  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!options.environment_changes.empty() || options.clear_environment) {
    env_texts = changed_environment(options.environment_changes, options.clear_environment);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  UniqueFd confinement;
#ifdef SYS_landlock_create_ruleset
  if (options.confine_files && landlock_abi() >= 1) {
    auto ruleset = make_landlock_ruleset(*options.confine_files);
    if (!ruleset) return Errf("Failed to start {}: {}", name, ruleset.error());
    confinement = std::move(*ruleset);
  }
#endif
  ChildSetup setup;
  setup.confinement = confinement.get();
  setup.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
  setup.envp = envp.empty() ? nullptr : envp.data();
  setup.own_process_group = options.own_process_group;
  setup.nice_increment = options.nice_increment;
  setup.end_with_parent = options.end_with_parent;
  setup.parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Errf("Failed to start {}: fork: {}", name, std::strerror(errno));
  if (pid == 0)
    exec_child(program_text.c_str(), args.data(), in_read.get(), out_write.get(), err_write.get(), report_write.get(),
               setup);
  // Set here too, so that a kill sent before the child's own call already reaches the group.
  if (options.own_process_group) ::setpgid(pid, pid);

  in_read.reset();
  out_write.reset();
  err_write.reset();
  PAPYREL_CHECK(wait_for_exec(pid, name, report_read, report_write));

  confinement.reset();
  ProcessResult result;
  result.files_confined = setup.confinement >= 0;
  Capture out_capture(result.stdout_text, result.stdout_bytes, result.stdout_omitted, options.capture_limit);
  Capture err_capture(result.stderr_text, result.stderr_bytes, result.stderr_omitted, options.capture_limit);
  if (options.on_started) options.on_started(pid);
  std::size_t written = 0;
  if (options.stdin_data.empty()) in_write.reset();
  if (in_write.valid()) ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
  const bool has_deadline = options.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? Clock::now() + *options.timeout : Clock::time_point::max();
  const bool group = options.own_process_group;
  const int poll_ms = static_cast<int>(std::max<long long>(1, options.poll_interval.count()));
  // `why` is the flag of the result that tells how the run was cut short.
  auto cut_short = [&](bool& why) {
    stop_child(pid, group);
    why = true;
  };
  auto over_limit = [&] {
    return options.output_limit && result.stdout_bytes + result.stderr_bytes > *options.output_limit;
  };

  while (out_read.valid() || err_read.valid()) {
    if (options.should_stop && options.should_stop()) {
      cut_short(result.stopped);
      drain_now(out_read, out_capture, err_read, err_capture);
      break;
    }
    if (over_limit()) {
      cut_short(result.output_limited);
      drain_now(out_read, out_capture, err_read, err_capture);
      break;
    }
    if (options.stop_reading_at_exit && child_ended(pid, false)) {
      drain_now(out_read, out_capture, err_read, err_capture);
      break;
    }
    int wait_ms = -1;
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        cut_short(result.timed_out);
        drain_now(out_read, out_capture, err_read, err_capture);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // Without a way to hear the exit, look again every 20 ms.
    if (options.stop_reading_at_exit) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    if (options.should_stop) wait_ms = wait_ms < 0 ? poll_ms : std::min(wait_ms, poll_ms);

    pollfd fds[3];
    int count = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (out_read.valid()) fds[out_slot = count++] = {out_read.get(), POLLIN, 0};
    if (err_read.valid()) fds[err_slot = count++] = {err_read.get(), POLLIN, 0};
    if (in_write.valid()) fds[in_slot = count++] = {in_write.get(), POLLOUT, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0 && errno != EINTR) {
      stop_child(pid, group);
      break;
    }
    if (ready <= 0) continue;
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_available(out_read, out_capture);
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_available(err_read, err_capture);
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t n = write_no_sigpipe(in_write.get(), options.stdin_data.data() + written,
                                         options.stdin_data.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // All written, or the child stopped reading: either way its input ends here.
      if (written == options.stdin_data.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) in_write.reset();
    }
  }
  in_write.reset();
  // A child that closed its output may still run: the time-out and the stop hold until it exits.
  while (!result.timed_out && !result.stopped && !result.output_limited && (has_deadline || options.should_stop) &&
         !child_ended(pid, false)) {
    if (options.should_stop && options.should_stop()) {
      cut_short(result.stopped);
      break;
    }
    if (has_deadline && Clock::now() >= deadline) {
      cut_short(result.timed_out);
      break;
    }
    ::usleep(10'000);
  }
  out_capture.finish();
  err_capture.finish();
  reap(pid, options, result);
  return result;
}

std::string describe_process_end(const ProcessResult& result, const ProcessOptions& options) {
  if (result.timed_out && options.timeout) return fmt::format("timed out after {} ms", options.timeout->count());
  if (result.timed_out) return "timed out";
  if (result.signal != 0) return fmt::format("killed by signal {}", result.signal);
  return fmt::format("exit status {}", result.exit_code);
}

Result<PipedChild> start_piped_child(const std::vector<std::string>& argv, const PipedChildOptions& options) {
  PAPYREL_TRY(const fs::path program, program_path(argv));
  const std::string& name = argv[0];
  UniqueFd in_read, in_write, out_read, out_write, report_read, report_write;
  for (auto [r, w] : {std::pair<UniqueFd*, UniqueFd*>{&in_read, &in_write}, {&out_read, &out_write},
                      {&report_read, &report_write}}) {
    if (auto st = make_pipe(*r, *w); !st) return Errf("Failed to start {}: {}", name, st.error());
  }
  std::vector<char*> args = c_arguments(argv);
  const std::string program_text = program.string();
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!options.environment_changes.empty()) {
    env_texts = changed_environment(options.environment_changes, false);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ChildSetup setup;
  setup.envp = envp.empty() ? nullptr : envp.data();
  setup.parent = ::getpid();
  setup.kill_with_starting_thread = options.kill_with_starting_thread;
  if (options.limits.address_space_bytes) setup.address_space = static_cast<rlim_t>(*options.limits.address_space_bytes);
  if (options.limits.cpu_seconds) setup.cpu_seconds = static_cast<rlim_t>(*options.limits.cpu_seconds);
  setup.no_core_files = options.limits.no_core_files;

  const pid_t pid = ::fork();
  if (pid < 0) return Errf("Failed to start {}: fork: {}", name, std::strerror(errno));
  if (pid == 0)
    exec_child(program_text.c_str(), args.data(), in_read.get(), out_write.get(), STDERR_FILENO,
               report_write.get(), setup);
  in_read.reset();
  out_write.reset();
  PAPYREL_CHECK(wait_for_exec(pid, name, report_read, report_write));
  PipedChild child;
  child.pid = pid;
  child.to_child = std::move(in_write);
  child.from_child = std::move(out_read);
  return child;
}

void kill_child(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

ProcessResult wait_child(int pid) {
  ProcessResult result;
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done == pid) record_status(status, result);
  return result;
}

std::optional<ProcessResult> try_wait_child(int pid) {
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == 0) return std::nullopt;
  ProcessResult result;
  if (done == pid) record_status(status, result);
  return result;
}

std::optional<ProcessUsage> read_process_usage(int pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr || close[1] != ' ') return std::nullopt;
  ProcessUsage usage;
  usage.state = close[2];
  // Fields from the state on (field 3): utime is field 14, stime 15, rss 24.
  const char* p = close + 2;
  unsigned long long utime = 0, stime = 0, rss_pages = 0;
  for (int field = 3; field <= 24 && *p != '\0'; ++field) {
    char* end = nullptr;
    if (field == 14) utime = std::strtoull(p, &end, 10);
    if (field == 15) stime = std::strtoull(p, &end, 10);
    if (field == 24) rss_pages = std::strtoull(p, &end, 10);
    const char* space = std::strchr(p, ' ');
    if (space == nullptr) break;
    p = space + 1;
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  usage.cpu_time = std::chrono::nanoseconds((utime + stime) * (1'000'000'000ull / static_cast<unsigned long long>(ticks > 0 ? ticks : 100)));
  usage.resident_bytes = rss_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  return usage;
}

Result<DetachedStart> start_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  PAPYREL_TRY(const fs::path program, program_path(argv));
  const std::string& name = argv[0];
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) return Errf("Failed to start {}: /dev/null: {}", name, std::strerror(errno));
  UniqueFd report_read, report_write;
  if (auto st = make_pipe(report_read, report_write); !st) return Errf("Failed to start {}: {}", name, st.error());

  std::vector<char*> args = c_arguments(argv);
  const std::string program_text = program.string();
  const pid_t pid = ::fork();
  if (pid < 0) return Errf("Failed to start {}: fork: {}", name, std::strerror(errno));
  if (pid == 0) {
    ChildSetup setup;
    setup.new_session = true;
    exec_child(program_text.c_str(), args.data(), null_in.get(), STDOUT_FILENO, STDERR_FILENO, report_write.get(),
               setup);
  }
  null_in.reset();
  PAPYREL_CHECK(wait_for_exec(pid, name, report_read, report_write));

  DetachedStart start;
  start.pid = pid;
  const auto deadline = Clock::now() + watch;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ProcessResult ended;
      record_status(status, ended);
      start.ended = std::move(ended);
      return start;
    }
    if (done < 0 && errno != EINTR) return start;  // not our child to wait for (SIGCHLD ignored)
    if (Clock::now() >= deadline) break;
    ::usleep(10'000);
  }
  // Still running: someone has to collect its exit status, or it stays a zombie until we exit.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return start;
}

ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace papyrel::utils
