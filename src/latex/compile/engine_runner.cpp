#include "latex/compile/engine_runner.h"

#include <csignal>
#include <mutex>
#include <condition_variable>
#include <vector>

#include <fmt/format.h>
#include <sys/types.h>

#include "latex/compile/diagnostics.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::commands::latex {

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

TectonicRunResult failed(std::string error, bool timed_out = false) {
  TectonicRunResult r;
  r.kind = TectonicRunResult::Kind::Failed;
  r.error = std::move(error);
  r.timed_out = timed_out;
  return r;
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

  utils::ProcessOptions options;
  options.working_dir = work_dir;
  options.stdin_from_dev_null = true;
  options.own_process_group = true;
  // latexmk and every xelatex it started end with the host, even when the host is killed.
  options.end_with_parent = true;
  options.nice_increment = background ? kBackgroundNice : 0;
  options.timeout = left;
  options.environment_changes = {{"FONTCONFIG_FILE", std::nullopt},
                                 {"FONTCONFIG_PATH", std::nullopt},
                                 {"openin_any", "p"},
                                 {"openout_any", "p"}};
  if (cache_dir) options.environment_changes.emplace_back("TECTONIC_CACHE_DIR", cache_dir->string());
  options.should_stop = [ticket] { return !compile_is_current(ticket); };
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
  if (run->stopped) return cancelled();
  if (taken_away) return compile_is_current(ticket) ? failed("TeX engine child missing") : cancelled();
  if (run->timed_out) return failed(timeout_text, true);

  TectonicRunResult r;
  r.kind = TectonicRunResult::Kind::Finished;
  r.stdout_text = std::move(run->stdout_text);
  r.stderr_text = std::move(run->stderr_text);
  r.exit_code = run->signal != 0 ? static_cast<std::uint32_t>(128 + run->signal) : static_cast<std::uint32_t>(run->exit_code);
  if (auto log = utils::read_file(work_dir / "main.log")) r.log_file_text = std::move(*log);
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
  return CompileResult::error(fmt::format("Failed to run the TeX engine: {}", run.error));
}

}  // namespace papyrel::commands::latex
