// Drives the real `papyrel serve` binary: one process on a temp app-data folder, requests written
// as JSON lines, answers, events and channel messages collected by a reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace papyrel::testing {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;  // the "ok" value
  std::string error;             // the "err" text
};

struct ServeOptions {
  std::filesystem::path app_data;                   // required
  // Extra environment variables. Besides them the host gets the test's own environment without any
  // key variable (support/test_environment.h) and with PAPYREL_SKIP_ENV_FILES=1 unless set here.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  // Default: the build's resources without the first-run templates (PAPYREL_RESOURCES_DIR), so no
  // cold start adds template libraries or a demo document to the app-data folder under test. A
  // first-run test passes PAPYREL_BUILD_RESOURCES_DIR.
  std::optional<std::filesystem::path> resources;
  // The largest file the host may write (RLIMIT_FSIZE, in bytes); none when unset.
  std::optional<std::uint64_t> file_size_limit;
  // When the tests run as root: the host runs as the user nobody (uid and gid 65534), for whom the
  // files' permissions apply (they never deny root). The folders it uses must be open to others.
  bool unprivileged = false;
};

class ServeSession {
 public:
  explicit ServeSession(ServeOptions options);
  explicit ServeSession(const std::filesystem::path& app_data) : ServeSession(ServeOptions{app_data}) {}
  ~ServeSession();
  ServeSession(const ServeSession&) = delete;
  ServeSession& operator=(const ServeSession&) = delete;

  // Sends a request and waits for its answer (default time-out 120 s; fails the test on time-out).
  Answer call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
              std::chrono::seconds timeout = std::chrono::seconds(120));
  // Sends a request without waiting; returns its id.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  void send_raw(const std::string& line);
  Answer wait_answer(int id, std::chrono::seconds timeout = std::chrono::seconds(120));
  // For a long call that reports its progress (an import of many papers, whose time grows with the
  // machine's load): waits for the answer as long as the host keeps writing lines, and fails only
  // once it has written none for `quiet_limit`.
  Answer wait_answer_while_progressing(int id, std::chrono::seconds quiet_limit = std::chrono::seconds(300));

  // Every output line so far, in arrival order (answers, events, channel messages, invalid lines).
  std::vector<nlohmann::ordered_json> lines();
  // Payloads of the events with this name so far.
  std::vector<nlohmann::ordered_json> events(const std::string& name);
  // Payloads of the events with this name that came after the answer to call `after` and before the
  // answer to call `before` (all since `after`'s answer while `before` has none).
  std::vector<nlohmann::ordered_json> events_between(int after, int before, const std::string& name);
  // Closes stdin and waits for exit; returns the exit code.
  int close_and_wait(std::chrono::seconds timeout = std::chrono::seconds(120));
  // Stops reading the host's output and closes it, as a front end that has gone away; the host's
  // next write to it fails.
  void close_output();
  // Waits for the process to end by itself (stdin stays open); its exit code, or -1 when a signal
  // ended it or it did not end in time.
  int wait_exit(std::chrono::seconds timeout);
  // Ends the process at once with SIGKILL (a crash, as far as the stores can tell) and waits for it.
  void kill_hard();
  // The number of calls answered so far.
  std::size_t answer_count();
  // Everything the host has written to stderr up to this call (also what sat unread in the pipe).
  std::string stderr_text();
  int pid() const { return pid_; }

 private:
  void read_loop();
  void read_stderr_loop();
  bool drain_stderr_locked();  // false at the end of the pipe

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int stop_reading_[2] = {-1, -1};
  int err_fd_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::thread err_reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> lines_;
  std::map<int, Answer> answers_;
  std::string stderr_;
  std::mutex stderr_mutex_;  // held for every read of the stderr pipe
  bool stderr_closed_ = false;
  bool eof_ = false;
  std::optional<int> exit_code_;
};

// Runs `papyrel invoke` and returns exit code, stdout and stderr.
struct InvokeResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
InvokeResult run_invoke(const std::filesystem::path& app_data, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {});
// Runs the binary with exactly these arguments (no --app-data or --resources of its own).
InvokeResult run_papyrel(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace papyrel::testing
