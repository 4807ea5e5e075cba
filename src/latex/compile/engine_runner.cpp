#include "latex/compile/engine_runner.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <condition_variable>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "latex/compile/diagnostics.h"
#include "latex/compile/engine_sandbox.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::latex {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_slot_mutex;
// The process group of the running engine (its leader's process id), or nothing.
std::optional<pid_t> ACTIVE_TECTONIC_CHILD;
// The last engine its runner has reaped, announced to a kill that waits for it.
pid_t g_last_reaped = -1;
std::condition_variable g_reaped;

// Runs of xelatex at most, when no latexmk drives it: enough for labels and citations to settle.
constexpr int kMaxXelatexRuns = 3;
// The nice value of a background compile ("below normal").
constexpr int kBackgroundNice = 10;

std::vector<std::string> engine_arguments(const TexEngine& engine) {
  const std::string program = engine.path.string();
  switch (engine.kind) {
    case TexEngineKind::Tectonic:
      return {program, "--print", "main.tex"};
    case TexEngineKind::Latexmk:
      return {program, "-norc", "-xelatex", "-interaction=nonstopmode", "-halt-on-error", "-no-shell-escape",
              "main.tex"};
    case TexEngineKind::Xelatex:
      return {program, "-interaction=nonstopmode", "-halt-on-error", "-no-shell-escape", "main.tex"};
  }
  return {program};
}

bool needs_another_xelatex_run(const std::string& log) {
  return log.find("Rerun to get") != std::string::npos || log.find("Label(s) may have changed") != std::string::npos ||
         log.find("There were undefined references") != std::string::npos;
}

std::atomic<std::uint64_t> g_output_limit_for_tests{0};

TectonicRunResult failed(std::string error, bool timed_out = false, bool runaway = false) {
  TectonicRunResult r;
  r.kind = TectonicRunResult::Kind::Failed;
  r.error = std::move(error);
  r.timed_out = timed_out;
  r.runaway = runaway;
  return r;
}

std::string runaway_text(std::uint64_t limit) {
  return fmt::format(
      "the TeX engine wrote more than {} MB of output (does the document print or write in a loop that never "
      "ends?)",
      limit / (1024 * 1024));
}

// The line that stands where bytes of a stream were left out.
std::string omitted_line(std::uint64_t bytes) {
  return fmt::format("\n[... {} bytes of the TeX engine's output left out ...]\n", bytes);
}

// The head and the tail of a stream, as the runner kept them, with the line between them.
std::string kept_text(const std::string& text, std::uint64_t omitted) {
  if (omitted == 0 || text.size() <= ENGINE_OUTPUT_KEPT_BYTES) return text;
  return text.substr(0, ENGINE_OUTPUT_KEPT_BYTES) + omitted_line(omitted) + text.substr(ENGINE_OUTPUT_KEPT_BYTES);
}

// main.log read as its first and last ENGINE_OUTPUT_KEPT_BYTES when it is longer.
std::optional<std::string> read_log_ends(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size <= 2 * ENGINE_OUTPUT_KEPT_BYTES) {
    auto whole = utils::read_file(path);
    return whole ? std::optional(std::move(*whole)) : std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(ENGINE_OUTPUT_KEPT_BYTES, '\0');
  std::string tail(ENGINE_OUTPUT_KEPT_BYTES, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  in.seekg(static_cast<std::streamoff>(size - ENGINE_OUTPUT_KEPT_BYTES));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!in) return std::nullopt;
  return head + omitted_line(size - 2 * ENGINE_OUTPUT_KEPT_BYTES) + tail;
}

bool file_larger_than(const fs::path& path, std::uint64_t bytes) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > bytes;
}

// Said once per process: the kernel offers no file confinement, so the other layers stand alone.
void log_unconfined_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    utils::append_app_log(
        "[LaTeX] the kernel offers no Landlock file confinement: the TeX engine is kept to its work folder by TeX's "
        "paranoid file rules, its environment and the check of the document's file names only");
  });
}

TectonicRunResult cancelled() {
  TectonicRunResult r;
  r.kind = TectonicRunResult::Kind::Cancelled;
  return r;
}

// One start of the engine program.
TectonicRunResult run_engine_once(const TexEngine& engine, const fs::path& work_dir,
                                  const std::optional<fs::path>& cache_dir, std::uint64_t ticket, bool background,
                                  Clock::time_point deadline) {
  if (!compile_is_current(ticket)) return cancelled();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(compile_time_limit()).count();
  const std::string timeout_text =
      fmt::format("timed out after {} s (the TeX engine was stopped)", limit_seconds);
  if (left.count() <= 0) return failed(timeout_text, true);

  // Never report the log or take the PDF of an earlier run.
  for (const char* earlier : {"main.log", "main.pdf", "main.xdv"}) {
    std::error_code ec;
    fs::remove(work_dir / earlier, ec);
  }

  auto sandbox = prepare_engine_sandbox(engine, work_dir, cache_dir);
  if (!sandbox) return failed(sandbox.error());

  const std::uint64_t output_limit = engine_output_limit();
  utils::ProcessOptions options;
  options.working_dir = work_dir;
  options.stdin_from_dev_null = true;
  options.own_process_group = true;
  // latexmk and every xelatex it started end with the host, even when the host is killed.
  options.end_with_parent = true;
  options.nice_increment = background ? kBackgroundNice : 0;
  options.timeout = left;
  options.clear_environment = true;
  options.environment_changes = std::move(sandbox->environment);
  options.confine_files = std::move(sandbox->files);
  options.capture_limit = utils::ProcessOptions::CaptureLimit{ENGINE_OUTPUT_KEPT_BYTES, ENGINE_OUTPUT_KEPT_BYTES};
  options.output_limit = output_limit;
  // The log TeX writes grows as fast as what it prints; it is looked at on every poll.
  bool log_runaway = false;
  const fs::path log_path = work_dir / "main.log";
  options.should_stop = [&, ticket] {
    if (!compile_is_current(ticket)) return true;
    log_runaway = file_larger_than(log_path, output_limit);
    return log_runaway;
  };
  options.poll_interval = std::chrono::milliseconds(40);

  pid_t started = -1;
  bool taken_away = false;
  options.on_started = [&](pid_t pid) {
    started = pid;
    std::optional<pid_t> older;
    {
      std::lock_guard lock(g_slot_mutex);
      older = ACTIVE_TECTONIC_CHILD;
      ACTIVE_TECTONIC_CHILD = pid;
    }
    if (older) ::kill(-*older, SIGKILL);
  };
  options.before_reap = [&] {
    std::lock_guard lock(g_slot_mutex);
    if (ACTIVE_TECTONIC_CHILD == started) {
      ACTIVE_TECTONIC_CHILD.reset();
    } else {
      taken_away = true;
    }
  };

  const auto arguments = engine_arguments(engine);
  auto run = utils::run_process(arguments, options);
  if (started > 0) {
    std::lock_guard lock(g_slot_mutex);
    g_last_reaped = started;
    g_reaped.notify_all();
  }
  if (!run) {
    // The system's own words, without the runner's "Failed to start <program>: " in front.
    const std::string prefix = "Failed to start " + arguments.front() + ": ";
    const std::string& error = run.error();
    return failed(error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error);
  }
  if (!run->files_confined) log_unconfined_once();
  if (run->output_limited || (run->stopped && log_runaway)) {
    utils::append_app_log(fmt::format("[LaTeX] engine stopped: output past {} bytes", output_limit));
    return failed(runaway_text(output_limit), false, true);
  }
  if (run->stopped) return cancelled();
  if (taken_away) return compile_is_current(ticket) ? failed("TeX engine child missing") : cancelled();
  if (run->timed_out) return failed(timeout_text, true);

  TectonicRunResult r;
  r.kind = TectonicRunResult::Kind::Finished;
  r.files_confined = run->files_confined;
  r.stdout_text = kept_text(run->stdout_text, run->stdout_omitted);
  r.stderr_text = kept_text(run->stderr_text, run->stderr_omitted);
  r.exit_code = run->signal != 0 ? static_cast<std::uint32_t>(128 + run->signal) : static_cast<std::uint32_t>(run->exit_code);
  if (auto log = read_log_ends(log_path)) r.log_file_text = std::move(*log);
  return r;
}

}  // namespace

TectonicRunResult run_tectonic(const TexEngine& engine, const fs::path& work_dir,
                               const std::optional<fs::path>& cache_dir, std::uint64_t ticket, bool background,
                               Clock::time_point deadline) {
  TectonicRunResult result = run_engine_once(engine, work_dir, cache_dir, ticket, background, deadline);
  if (engine.kind != TexEngineKind::Xelatex) return result;
  for (int runs = 1; runs < kMaxXelatexRuns; ++runs) {
    if (result.kind != TectonicRunResult::Kind::Finished || result.exit_code != 0 ||
        !needs_another_xelatex_run(result.log_file_text))
      break;
    result = run_engine_once(engine, work_dir, cache_dir, ticket, background, deadline);
  }
  return result;
}

void set_engine_output_limit_for_tests(std::uint64_t bytes) { g_output_limit_for_tests = bytes; }

std::uint64_t engine_output_limit() {
  const std::uint64_t test_limit = g_output_limit_for_tests.load();
  return test_limit != 0 ? test_limit : ENGINE_OUTPUT_MAX_BYTES;
}

void kill_active_tectonic_child() {
  std::unique_lock lock(g_slot_mutex);
  std::optional<pid_t> child;
  child.swap(ACTIVE_TECTONIC_CHILD);
  if (!child) return;
  // Still unreaped (the runner withdraws its child from the slot before reaping it), so the
  // group id names this engine's group.
  ::kill(-*child, SIGKILL);
  // SIGKILL ends every member at once; wait until the runner has reaped the engine itself.
  g_reaped.wait_for(lock, std::chrono::seconds(2), [&] { return g_last_reaped == *child; });
}

std::string combine_tectonic_output(const TectonicRunResult& run) {
  std::string log = utils::to_valid_utf8(run.stdout_text);
  log.push_back('\n');
  log += utils::to_valid_utf8(run.stderr_text);
  if (!run.log_file_text.empty()) {
    log.push_back('\n');
    log += utils::to_valid_utf8(run.log_file_text);
  }
  return lines_once(log);
}

CompileResult tectonic_failure_result(const TectonicRunResult& run) {
  if (run.kind == TectonicRunResult::Kind::Cancelled) return CompileResult::cancelled();
  if (run.runaway) return CompileResult::error(fmt::format("LaTeX compilation stopped: {}", run.error));
  return CompileResult::error(fmt::format("Failed to run the TeX engine: {}", run.error));
}

}  // namespace papyrel::latex
