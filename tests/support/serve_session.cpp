/*
 * Starts the papyrel binary on three pipes and exchanges JSON lines with it. Requests go out on
 * the caller's thread; one reader thread splits stdout into lines, files answers by request id and
 * wakes waiters through cv_, while another drains stderr so that the child does not block on a
 * full pipe. mutex_ guards the collected lines, answers, stderr text and eof_; where both locks
 * are held, stderr_mutex_ is taken first. Once the child is reaped, exit_code_ is set, which keeps
 * later calls from waiting on its pid again. One-shot runs share the spawn step but read until
 * both outputs end.
 */
#include "support/serve_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kernel/env_files.h"
#include "support/test_environment.h"

extern char** environ;

namespace papyrel::testing {

namespace fs = std::filesystem;

namespace {

// The child's pid and our ends of its pipes. Nothing here closes them; whoever receives the struct
// must.
struct Spawned {
  int pid = -1;
  int in = -1, out = -1, err = -1;
};

Spawned spawn_papyrel(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::optional<fs::path>& cwd, std::optional<std::uint64_t> file_size_limit = std::nullopt,
                      bool unprivileged = false) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting our ends: holding the write end of its own
  // stdin, it would never see end of input. The copies dup2 makes on 0, 1 and 2 do not carry the
  // flag and survive execve.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    // A developer's own keys never make a test reach a real service, and the host reads no .env
    // (the test program scrubbed its own environment already; this holds for any caller).
    bool overridden = is_key_variable(name) || name == kernel::kSkipEnvFilesVariable;
    // A variable the caller gives replaces the inherited one, so its name does not appear twice in
    // the new environment.
    for (const auto& [k, v] : env)
      if (name == k) overridden = true;
    if (!overridden) envs.push_back(kv);
  }
  bool skip_given = false;
  for (const auto& [k, v] : env) skip_given = skip_given || k == kernel::kSkipEnvFilesVariable;
  if (!skip_given) envs.push_back(std::string(kernel::kSkipEnvFilesVariable) + "=1");
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays point into args and envs, which must stay unchanged until execve. They are built
  // before fork because another thread may hold the allocator's lock at that moment, and the child
  // could then hang on an allocation.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A failed setup step ends the child with 127, the same code as a failed execve. _exit skips
    // the exit handlers and stdio buffers copied from the test program.
    if (cwd && chdir(cwd->c_str()) != 0) _exit(127);
    if (file_size_limit) {
      rlimit limit{*file_size_limit, *file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (unprivileged && geteuid() == 0) {
      constexpr gid_t kNobody = 65534;
      // The order matters: after setuid the process no longer has the right to change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // If we kept the child's write ends open, our reads would never reach end of file after it
  // exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> base_args(const fs::path& app_data, const std::optional<fs::path>& resources) {
  return {PAPYREL_BINARY, "--app-data", app_data.string(), "--resources",
          resources ? resources->string() : std::string(PAPYREL_RESOURCES_DIR)};
}

}  // namespace

ServeSession::ServeSession(ServeOptions options) {
  auto args = base_args(options.app_data, options.resources);
  args.push_back("serve");
  auto s = spawn_papyrel(args, options.env, options.working_dir, options.file_size_limit, options.unprivileged);
  pid_ = s.pid;
  // Must exist before the reader thread starts, since read_loop() polls it from its first pass.
  if (pipe2(stop_reading_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  in_fd_ = s.in;
  out_fd_ = s.out;
  err_fd_ = s.err;
  fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);  // our end only; the host's stays blocking
  reader_ = std::thread([this] { read_loop(); });
  err_reader_ = std::thread([this] { read_stderr_loop(); });
}

ServeSession::~ServeSession() {
  // End of input is the host's signal to finish; the loop below then allows it 100 waits of 50 ms,
  // about five seconds, before SIGKILL.
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (!exit_code_ && pid_ > 0) {
    // Give the process a moment to finish in-flight calls, then stop it.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      usleep(50000);
    }
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The readers end when the dead process's pipe ends close. Descriptors are closed after the
  // joins, so no thread can poll a number that has been closed or reused.
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  for (int fd : stop_reading_)
    if (fd >= 0) close(fd);
}

void ServeSession::close_output() {
  // The byte wakes read_loop() out of its endless poll. The loop sets eof_ as it leaves, so a
  // later wait for an unanswered request fails at once instead of timing out.
  if (write(stop_reading_[1], "x", 1) != 1) return;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

int ServeSession::wait_exit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    usleep(20000);
  }
  return exit_code_.value_or(-1);
}

void ServeSession::kill_hard() {
  if (pid_ <= 0 || exit_code_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Marks the process as reaped, so the destructor neither waits for it nor signals a pid that may
  // belong to another process by then.
  exit_code_ = -1;
}

std::size_t ServeSession::answer_count() {
  std::lock_guard lock(mutex_);
  // Answers are keyed by id, so a repeated answer to one request counts once.
  return answers_.size();
}

void ServeSession::read_loop() {
  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stop_reading_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;  // close_output
    // Also reached after an interrupted poll: revents was initialised to zero, so the loop simply
    // polls again.
    if (fds[0].revents == 0) continue;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read may end in the middle of a line. From {"a":1}, a newline and {"b" the first object is
    // taken now, and {"b" stays in pending until the next read completes it.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      nlohmann::ordered_json j;
      try {
        j = nlohmann::ordered_json::parse(line);
      } catch (...) {
        j = nlohmann::ordered_json{{"unparsed", line}};
      }
      std::lock_guard lock(mutex_);
      lines_.push_back(j);
      // Lines without an integer id and an ok or err key, such as events, stay in lines_ alone.
      // Both containers change under one lock, so a woken waiter sees them in step.
      if (j.is_object() && j.contains("id") && j["id"].is_number_integer() && (j.contains("ok") || j.contains("err"))) {
        Answer a;
        a.ok = j.contains("ok");
        if (a.ok) a.value = j["ok"];
        else a.error = j["err"].is_string() ? j["err"].get<std::string>() : j["err"].dump();
        answers_[j["id"].get<int>()] = a;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set under the lock and announced, so that waiters stop as soon as the output ends.
  eof_ = true;
  cv_.notify_all();
}

// The host writes a log line before the answer that follows it, but the two pipes are read by
// two threads. So a reader of stderr_text() takes whatever already sits in the pipe itself: every
// read happens under stderr_mutex_ on a non-blocking descriptor, and after a drain nothing written
// before the call is missing.
bool ServeSession::drain_stderr_locked() {
  char buf[65536];
  for (;;) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Empty for now but still open, unlike the false below, which ends the stderr thread.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // end of the pipe
    std::lock_guard lock(mutex_);
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
}

void ServeSession::read_stderr_loop() {
  for (;;) {
    // Polling happens outside stderr_mutex_, so stderr_text() can drain the pipe meanwhile. This
    // thread then finds nothing to read, which the drain treats as normal.
    pollfd p{err_fd_, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard lock(stderr_mutex_);
    if (!drain_stderr_locked()) break;
  }
  std::lock_guard lock(stderr_mutex_);
  stderr_closed_ = true;
}

void ServeSession::send_raw(const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    // A pipe may accept part of a long request, so writing resumes at off until the whole line is
    // out.
    ssize_t n = write(in_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to papyrel failed");
    off += static_cast<std::size_t>(n);
  }
}

int ServeSession::send(const std::string& cmd, const nlohmann::json& args) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  nlohmann::json req{{"id", id}, {"cmd", cmd}, {"args", args}};
  send_raw(req.dump());
  return id;
}

Answer ServeSession::wait_answer(int id, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // The answer may have arrived before this call; the condition is tested before sleeping. It
  // stays in the map afterwards, so the same id can be waited for again.
  bool got = cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || eof_; });
  if (!got || !answers_.count(id)) {
    ADD_FAILURE() << "no answer for request " << id << (eof_ ? " (papyrel exited)" : " (time-out)")
                  << "\nstderr:\n" << stderr_;
    return Answer{false, {}, "<no answer>"};
  }
  return answers_[id];
}

Answer ServeSession::wait_answer_while_progressing(int id, std::chrono::seconds quiet_limit) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Any new line, even one for another request, restarts the quiet limit: with 300 s, a host
    // writing every 200 s is never given up on.
    const std::size_t seen = lines_.size();
    const bool moved =
        cv_.wait_for(lock, quiet_limit, [&] { return answers_.count(id) > 0 || eof_ || lines_.size() != seen; });
    if (!moved || answers_.count(id) > 0 || eof_) break;
  }
  if (!answers_.count(id)) {
    ADD_FAILURE() << "no answer for request " << id
                  << (eof_ ? " (papyrel exited)" : " (no progress for " + std::to_string(quiet_limit.count()) + " s)")
                  << "\nstderr:\n" << stderr_;
    return Answer{false, {}, "<no answer>"};
  }
  return answers_[id];
}

Answer ServeSession::call(const std::string& cmd, const nlohmann::json& args, std::chrono::seconds timeout) {
  return wait_answer(send(cmd, args), timeout);
}

std::vector<nlohmann::ordered_json> ServeSession::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<nlohmann::ordered_json> ServeSession::events(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> out;
  for (const auto& l : lines_)
    if (l.is_object() && l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
  return out;
}

std::vector<nlohmann::ordered_json> ServeSession::events_between(int after, int before, const std::string& name) {
  const auto answers = [](const nlohmann::ordered_json& line, int id) {
    return line.is_object() && line.contains("id") && line["id"] == id && (line.contains("ok") || line.contains("err"));
  };
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> out;
  // With the lines answer 1, event A, answer 2, event B, a call for 1 and 2 returns A's payload.
  // If the first call has no answer yet, the result is empty.
  bool inside = false;
  for (const auto& l : lines_) {
    if (!inside) {
      inside = answers(l, after);
    } else if (answers(l, before)) {
      break;
    } else if (l.is_object() && l.contains("event") && l["event"] == name) {
      out.push_back(l["payload"]);
    }
  }
  return out;
}

int ServeSession::close_and_wait(std::chrono::seconds timeout) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (exit_code_) return *exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Joining here lets the reader take in the last output, so lines() and events() are complete
      // once this returns.
      if (reader_.joinable()) reader_.join();
      return *exit_code_;
    }
    usleep(20000);
  }
  ADD_FAILURE() << "papyrel did not exit";
  return -1;
}

std::string ServeSession::stderr_text() {
  {
    // This lock is released before mutex_ is taken below; the drain locks mutex_ itself, so
    // holding it here would deadlock.
    std::lock_guard drain(stderr_mutex_);
    if (!stderr_closed_) drain_stderr_locked();
  }
  std::lock_guard lock(mutex_);
  return stderr_;
}

InvokeResult run_invoke(const fs::path& app_data, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  auto full = base_args(app_data, std::nullopt);
  full.push_back("invoke");
  full.insert(full.end(), args.begin(), args.end());
  // Drops the binary's path, which run_papyrel() puts in front again.
  full.erase(full.begin());
  return run_papyrel(full, env);
}

InvokeResult run_papyrel(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> full = {PAPYREL_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  auto s = spawn_papyrel(full, env, std::nullopt);
  close(s.in);
  InvokeResult r;
  // Both outputs are read at once: with stdout read first, a child that filled the stderr pipe
  // would block, and neither side could go on.
  std::thread err_reader([&] { r.err = read_all(s.err); });
  r.out = read_all(s.out);
  err_reader.join();
  int status = 0;
  waitpid(s.pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(s.out);
  close(s.err);
  return r;
}

}  // namespace papyrel::testing
