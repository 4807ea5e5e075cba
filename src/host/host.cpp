#include "host/host.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/command_registry.h"
#include "host/register_all.h"
#include "host/setup.h"
#include "kernel/env_files.h"
#include "kernel/resource_paths.h"
#include "kernel/serve_lines.h"
#include "kernel/shutdown.h"
#include "pdf/pdf_worker.h"
#include "stories_db/store.h"
#include "utils/app_log.h"
#include "utils/encoding.h"
#include "utils/files.h"
#include "utils/http_client.h"
#include "utils/json_strict.h"

// The project's version, from the build (CMake's project version).
#ifndef PAPYREL_VERSION
#error "PAPYREL_VERSION must be defined by the build"
#endif

namespace papyrel::host {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int kFatalExit = 101;
// How long the calls in flight may take to end once the input or the output is gone (their work
// is stopped at its next check point; outward requests end at once when the output goes).
constexpr std::chrono::seconds kShutdownGrace(10);
// Set to "1", `invoke` writes its diagnostics on standard error as with --verbose.
constexpr const char* kVerboseVariable = "PAPYREL_VERBOSE";

const char* kUsage =
    "usage: papyrel [flags] serve\n"
    "       papyrel [flags] invoke <command> [<json args> | @file | -]\n"
    "\n"
    "  serve    one JSON request per line on stdin, answers and events on stdout:\n"
    "           {\"id\":1,\"cmd\":\"semantic_search\",\"args\":{\"query\":\"x\"}}\n"
    "  invoke   runs one command and prints its answer last (exit 0 on success, 1 on error);\n"
    "           its diagnostics go to logs/app.log only\n"
    "\n"
    "flags (anywhere on the command line):\n"
    "  --app-data DIR    app data folder (default $XDG_DATA_HOME/Papyrel or ~/.local/share/Papyrel)\n"
    "  --resources DIR   resource folder (default resources/ beside the executable)\n"
    "  --verbose         invoke: also write the diagnostics on standard error (or PAPYREL_VERBOSE=1)\n"
    "  --list-commands   print every command with its mode (sync or async), one per line\n"
    "  --version         print the version\n"
    "  --help            print this help\n";

// Standard error as the process found it: the terminal or the caller's pipe. Diagnostics may be
// moved off it (see keep_diagnostics_off_terminal); what invoke owes its caller stays here.
int g_terminal_err = STDERR_FILENO;

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_to_terminal(std::string_view text) { write_fd(g_terminal_err, text); }

[[noreturn]] void fatal_setup(std::string_view reason) {
  print_to_terminal(fmt::format("Failed to setup app: error encountered during setup hook: {}\n", reason));
  std::_Exit(kFatalExit);
}

// From here on every diagnostic line, and whatever a library prints on standard output or error,
// goes to logs/app.log in `app_data` and nowhere else. False when the log cannot be opened.
bool keep_diagnostics_off_terminal(const std::filesystem::path& app_data) {
  std::error_code ec;
  std::filesystem::create_directories(app_data / "logs", ec);
  const int fd = ::open((app_data / "logs" / "app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  utils::set_diagnostics_echo(false);
  ::dup2(fd, STDERR_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  return true;
}

// Every protocol line goes through one writer on a duplicate of the original standard output;
// fd 1 itself points at standard error so nothing a library prints can corrupt the stream. When a
// write fails (the reader has closed its end: EPIPE, with SIGPIPE ignored), the output is gone for
// good: every later line fails with the same error and `on_gone` runs once.
class LineWriter {
 public:
  LineWriter(int fd, std::function<void()> on_gone) : fd_(fd), on_gone_(std::move(on_gone)) {}
  Status write_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (gone_) return Err(gone_reason_);
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        gone_reason_ = std::strerror(errno);
        gone_ = true;
        if (on_gone_) on_gone_();
        return Err(gone_reason_);
      }
      off += static_cast<std::size_t>(n);
    }
    return Ok();
  }
  bool gone() const { return gone_.load(); }

 private:
  int fd_;
  std::function<void()> on_gone_;
  std::mutex mutex_;
  std::atomic<bool> gone_{false};
  std::string gone_reason_;
};

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

class ServeHandle final : public kernel::AppHandle {
 public:
  explicit ServeHandle(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const ordered_json& payload) override {
    ordered_json line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    (void)out_.write_line(dump(line));  // an event for a front end that is gone is dropped
  }

 private:
  LineWriter& out_;
};

class ChannelToLines final : public kernel::Channel {
 public:
  // `id` is the request's id as JSON text.
  ChannelToLines(LineWriter& out, std::string id, std::string name)
      : out_(out), id_(std::move(id)), name_(std::move(name)) {}
  Status send(const ordered_json& message) override {
    return out_.write_line("{\"id\":" + id_ + ",\"channel\":" + dump(ordered_json(name_)) + ",\"msg\":" +
                           dump(message) + "}");
  }

 private:
  LineWriter& out_;
  std::string id_;
  std::string name_;
};

// Progress of long imports as one rewritten line on standard error; other events as JSON lines.
// Once the answer is known nothing more is printed: events of work still running are dropped.
class InvokeHandle final : public kernel::AppHandle {
 public:
  explicit InvokeHandle(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (event == "import-progress") {
      std::string stage = payload.value("stage", "");
      std::string message = payload.value("message", "");
      double progress = payload.value("progress", 0.0);
      std::string counts;
      if (payload.contains("current") && payload.contains("total") && payload["current"].is_number() &&
          payload["total"].is_number())
        counts = fmt::format(" {}/{}", payload["current"].get<std::uint64_t>(), payload["total"].get<std::uint64_t>());
      std::string line = fmt::format("\r[{:>3.0f}%] {}{} {}", progress * 100.0, stage, counts, message);
      if (line.size() > 160) line.resize(160);
      line += "\x1b[K";
      print_to_terminal(line);
      progress_shown_ = true;
      return;
    }
    ordered_json line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    (void)out_.write_line(dump(line));
  }
  // Ends the progress line; later events are dropped.
  void finish() {
    std::lock_guard lock(mutex_);
    if (progress_shown_) print_to_terminal("\n");
    progress_shown_ = false;
    finished_ = true;
  }

 private:
  LineWriter& out_;
  std::mutex mutex_;
  bool progress_shown_ = false;
  bool finished_ = false;
};

struct Flags {
  std::optional<fs::path> app_data;
  std::optional<fs::path> resources;
  bool version = false;
  bool list_commands = false;
  bool help = false;
  bool verbose = false;
  std::vector<std::string> positional;
  std::string error;
};

Flags parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto take_value = [&](std::optional<fs::path>& slot) {
      if (i + 1 >= argc) {
        f.error = a + " needs a folder";
        return;
      }
      slot = fs::path(argv[++i]);
    };
    if (a == "--app-data") take_value(f.app_data);
    else if (a.rfind("--app-data=", 0) == 0) f.app_data = fs::path(a.substr(11));
    else if (a == "--resources") take_value(f.resources);
    else if (a.rfind("--resources=", 0) == 0) f.resources = fs::path(a.substr(12));
    else if (a == "--version") f.version = true;
    else if (a == "--list-commands") f.list_commands = true;
    else if (a == "--verbose") f.verbose = true;
    else if (a == "--help" || a == "-h") f.help = true;
    else f.positional.push_back(a);
  }
  return f;
}

fs::path default_app_data_dir() {
  // The roaming application-data folder's Linux form: the XDG data folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "Papyrel";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share" / "Papyrel";
  std::error_code ec;
  return fs::current_path(ec) / "Papyrel";
}

// The folder a flag names, made absolute; a fatal start-up error when it names none.
fs::path flag_folder(const fs::path& given, std::string_view flag, std::string_view what) {
  if (given.empty())
    fatal_setup(fmt::format("Failed to get {} directory: {} names no folder (empty path)", what, flag));
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec);
  if (ec) fatal_setup(fmt::format("Failed to get {} directory: {}", what, ec.message()));
  return absolute;
}

std::optional<fs::path> default_resource_dir() {
  auto exe = kernel::executable_dir();
  if (!exe) return std::nullopt;
  if (utils::is_directory(*exe / "resources")) return *exe / "resources";
  auto installed = (*exe / ".." / "share" / "papyrel" / "resources").lexically_normal();
  if (utils::is_directory(installed)) return installed;
  return std::nullopt;
}

// Answers a call exactly once, whatever path the command takes.
std::function<void(Result<ordered_json>)> once(std::function<void(Result<ordered_json>)> answer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, answer = std::move(answer)](Result<ordered_json> r) {
    if (!done->exchange(true)) answer(std::move(r));
  };
}

// A large request leaves the allocator holding its memory in many small freed blocks; giving them
// back keeps the host's size after the answer close to what it was before the request.
struct TrimAfterLargeRequest {
  bool large = false;
  ~TrimAfterLargeRequest() {
    if (large) ::malloc_trim(0);
  }
};

// `wake_fd` becomes readable once the output is gone: the reading ends as at the end of the input.
int run_serve(LineWriter& out, int wake_fd) {
  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0;

  auto invalid = [&](std::string_view reason) {
    ordered_json a;
    a["id"] = nullptr;
    a["err"] = fmt::format("invalid request: {}", reason);
    (void)out.write_line(dump(a));
  };
  kernel::RequestLineReader reader(STDIN_FILENO, kernel::kMaxRequestLineBytes, wake_fd);
  for (;;) {
    // Declared before the line so that it runs after the line and its decoded request are gone.
    TrimAfterLargeRequest trim;
    kernel::RequestLineReader::Line line = reader.next();
    trim.large = line.text.size() >= kernel::kLargeRequestLineBytes;
    if (line.kind == kernel::RequestLineReader::Line::Kind::End || out.gone()) break;
    if (line.kind == kernel::RequestLineReader::Line::Kind::TooLong) {
      invalid("line too long");
      continue;
    }
    if (line.text.find_first_not_of(" \t") == std::string::npos) continue;
    auto request = kernel::decode_request_line(line.text);
    if (!request) {
      invalid(request.error());
      continue;
    }
    const std::string id = std::move(request->id);
    kernel::Call call;
    call.name = std::move(request->cmd);
    call.bytes_payload = request->bytes_payload;
    if (!call.bytes_payload) call.payload = std::move(request->args);
    call.duplicate_keys = std::move(request->duplicate_args);
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    call.resolve = once([&out, &mutex, &cv, &in_flight, id, large = trim.large](Result<ordered_json> r) {
      (void)out.write_line("{\"id\":" + id +
                           (r ? ",\"ok\":" + dump(*r) : ",\"err\":" + dump(ordered_json(r.error()))) + "}");
      r = ordered_json();
      if (large) ::malloc_trim(0);
      std::lock_guard lock(mutex);
      --in_flight;
      cv.notify_all();
    });
    call.open_channel = [&out, id](std::string_view key, const json&) -> std::shared_ptr<kernel::Channel> {
      return std::make_shared<ChannelToLines>(out, id, std::string(key));
    };
    auto resolve = call.resolve;
    std::string name = call.name;
    if (!kernel::registry().dispatch(std::move(call))) resolve(Errf("Command {} not found", name));
  }
  // At the end of the input the long work in flight is stopped instead of finished: a call waiting
  // on an outside service at once (a silent server would otherwise hold the host for its whole
  // time-out) and answers that it was, PDF jobs at once, imports before their next PDF, leaving the
  // rest pending, as a cancel does. The calls are answered as they end, and the host exits with its
  // stores closed, waiting no longer than the grace. Once the output is gone no answer can be
  // delivered: outward requests were stopped when it went.
  utils::http::stop_all_transfers();
  kernel::request_shutdown();
  pdf::stop_all_pdf_jobs();
  std::unique_lock lock(mutex);
  if (out.gone() || in_flight > 0)
    utils::log_stderr(fmt::format("[host] {}; ending {} call(s) in flight", out.gone() ? "output closed" : "input ended",
                                  in_flight));
  cv.wait_for(lock, kShutdownGrace, [&] { return in_flight == 0; });
  return 0;
}

Result<json> read_invoke_args(const std::vector<std::string>& pos, std::vector<std::string>& duplicates) {
  if (pos.size() < 3) return json::object();
  std::string text;
  if (pos[2] == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (!pos[2].empty() && pos[2][0] == '@') {
    auto r = utils::read_file(pos[2].substr(1));
    if (!r) return Errf("cannot read {}: {}", pos[2].substr(1), r.error());
    text = std::move(*r);
  } else {
    text = pos[2];
  }
  utils::BoundedJsonOptions options;
  options.max_depth = kernel::kMaxRequestDepth;
  options.duplicates = &duplicates;
  return utils::parse_json_bounded(text, options);
}

// Prints the answer last: once it is known, diagnostics that background work still writes go to
// logs/app.log only, so nothing follows the answer on the terminal.
int run_invoke(LineWriter& out, InvokeHandle& handle, const std::vector<std::string>& pos, const fs::path& app_data) {
  std::vector<std::string> duplicates;
  auto args = read_invoke_args(pos, duplicates);
  if (!args) {
    print_to_terminal(fmt::format("invalid arguments: {}\n", args.error()));
    return 1;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<ordered_json>> answer;
  kernel::Call call;
  call.name = pos[1];
  call.payload = std::move(*args);
  call.duplicate_keys = std::move(duplicates);
  call.resolve = once([&](Result<ordered_json> r) {
    std::lock_guard lock(mutex);
    answer = std::move(r);
    cv.notify_all();
  });
  call.open_channel = [&out](std::string_view key, const json&) -> std::shared_ptr<kernel::Channel> {
    return std::make_shared<ChannelToLines>(out, "1", std::string(key));
  };
  auto resolve = call.resolve;
  if (!kernel::registry().dispatch(std::move(call))) resolve(Errf("Command {} not found", pos[1]));
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return answer.has_value(); });
  handle.finish();
  keep_diagnostics_off_terminal(app_data);
  if (*answer) {
    // An answer that cannot be written (the reader is gone) is a failed call.
    return out.write_line((*answer)->dump(2, ' ', false, ordered_json::error_handler_t::replace)) ? 0 : 1;
  }
  print_to_terminal(answer->error() + "\n");
  return 1;
}

}  // namespace

int host_main(int argc, char** argv) {
  Flags flags = parse_flags(argc, argv);
  if (flags.version) {
    std::printf("papyrel %s\n", PAPYREL_VERSION);
    return 0;
  }
  if (flags.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (flags.list_commands) {
    CommandRegistry table;
    register_all_commands(table);
    require_sound_command_table(table, STDERR_FILENO);
    std::fputs(command_list_text(table).c_str(), stdout);
    return 0;
  }
  if (!flags.error.empty() || flags.positional.empty() ||
      (flags.positional[0] != "serve" && flags.positional[0] != "invoke") ||
      (flags.positional[0] == "invoke" && flags.positional.size() < 2)) {
    if (!flags.error.empty()) std::fprintf(stderr, "%s\n", flags.error.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A reader that has gone, and a file-size limit reached, become errors of the write that met
  // them (EPIPE, EFBIG) instead of ending the process with every call in flight.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  std::fflush(stdout);
  int proto_fd = ::dup(STDOUT_FILENO);
  g_terminal_err = ::dup(STDERR_FILENO);
  if (proto_fd < 0 || g_terminal_err < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("papyrel: cannot set up the output stream");
    return kFatalExit;
  }
  ::fcntl(proto_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(g_terminal_err, F_SETFD, FD_CLOEXEC);
  // Once the output is gone, every outward request ends and the input stops being read.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    std::perror("papyrel: cannot set up the output stream");
    return kFatalExit;
  }
  LineWriter out(proto_fd, [wake_fd = wake[1]] {
    utils::http::stop_all_transfers();
    write_fd(wake_fd, "x");
  });

  std::error_code ec;
  std::optional<fs::path> cwd;
  if (auto p = fs::current_path(ec); !ec) cwd = p;
  kernel::load_startup_env(cwd, kernel::executable_dir());

  SetupOptions options;
  options.app_data_dir = flags.app_data ? flag_folder(*flags.app_data, "--app-data", "app data")
                                        : default_app_data_dir();
  options.resource_dir = flags.resources ? std::optional<fs::path>(flag_folder(*flags.resources, "--resources",
                                                                               "resource"))
                                         : default_resource_dir();

  const bool serve = flags.positional[0] == "serve";
  const char* verbose_env = std::getenv(kVerboseVariable);
  if (!serve && !flags.verbose && !(verbose_env != nullptr && std::string_view(verbose_env) == "1"))
    keep_diagnostics_off_terminal(options.app_data_dir);
  utils::log_stderr(kernel::openalex_status_line());
  utils::log_stderr(kernel::pubmed_status_line());

  std::shared_ptr<InvokeHandle> invoke_handle;
  if (serve) {
    kernel::set_app_handle(std::make_shared<ServeHandle>(out));
  } else {
    invoke_handle = std::make_shared<InvokeHandle>(out);
    kernel::set_app_handle(invoke_handle);
  }
  register_all_commands(kernel::registry());
  require_sound_command_table(kernel::registry(), g_terminal_err);

  if (auto st = setup_app(options); !st) fatal_setup(st.error());

  int code = serve ? run_serve(out, wake[0]) : run_invoke(out, *invoke_handle, flags.positional, options.app_data_dir);
  // The process ends without running destructors: the document store's connection is closed
  // here, so its journal is folded into stories.sqlite and removed.
  stories_db::close_stories_db();
  // Background threads (warm-ups, pools) may still run; every answer is already written.
  std::_Exit(code);
}

}  // namespace papyrel::host
