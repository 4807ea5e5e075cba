// Runs the TeX engine once on a prepared work folder that holds main.tex, collects what it prints
// (a bounded head and tail) and says how the run ended. The engine runs without shell escape, in
// nonstop mode, with standard input from /dev/null, kept to the work folder and the TeX
// installation (engine_sandbox.h), in its own process group (so a kill takes latexmk and every
// xelatex it started together), a group that ends with the host however the host ends, at a lower
// priority for background compiles, and within the compile's time limit.
//
// The running engine sits in the slot ACTIVE_TECTONIC_CHILD (its process group id, one mutex), so
// the compile commands can kill it from another thread. The runner asks its child runner to stop
// when COMPILE_TICKET moves on (checked every 40 ms), and takes its child out of the slot before
// the child is reaped, so a kill never reaches a process id that has been reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "latex/compile/compile_state.h"
#include "latex/compile/engine_location.h"

namespace papyrel::latex {

struct TectonicRunResult {
  enum class Kind { Finished, Cancelled, Failed };
  Kind kind = Kind::Failed;
  // Finished: what the engine wrote, its exit code (128 + signal when a signal ended it), and
  // main.log of the work folder, which holds messages TeX writes only there.
  std::string stdout_text;
  std::string stderr_text;
  std::string log_file_text;
  std::uint32_t exit_code = 0;
  // Failed: why; `timed_out` when the compile's time limit ended the engine, `runaway` when its
  // output passed ENGINE_OUTPUT_MAX_BYTES.
  std::string error;
  bool timed_out = false;
  bool runaway = false;
  // The kernel kept the engine to its files (engine_sandbox.h).
  bool files_confined = false;
};

// What the host keeps of an engine's output: of standard output, standard error and main.log each
// its first and its last ENGINE_OUTPUT_KEPT_BYTES, with a line in place of what was left out. An
// engine that writes more than ENGINE_OUTPUT_MAX_BYTES to its output streams or to main.log (a
// document that prints in a loop) is stopped: the run fails with `runaway` set.
inline constexpr std::size_t ENGINE_OUTPUT_KEPT_BYTES = 1024 * 1024;
inline constexpr std::uint64_t ENGINE_OUTPUT_MAX_BYTES = 64ull * 1024 * 1024;
// Tests lower the limit; 0 puts it back.
void set_engine_output_limit_for_tests(std::uint64_t bytes);
std::uint64_t engine_output_limit();

// One engine run. A ticket that is no longer current starts nothing. `deadline` is the end of the
// compile's time limit. Blocks until the run ends.
TectonicRunResult run_tectonic(const TexEngine& engine, const std::filesystem::path& work_dir,
                               const std::optional<std::filesystem::path>& cache_dir, std::uint64_t ticket,
                               bool background, std::chrono::steady_clock::time_point deadline);

// Kills the engine in the slot, if any, with its whole process group, and waits (at most 2 s) until
// its runner has reaped it. Never fails.
void kill_active_tectonic_child();

// Standard output, a line feed, standard error and, when the run left one, a line feed and
// main.log, with each line once (TeX Live prints the same lines to the terminal and to main.log,
// and latexmk repeats them run after run); invalid UTF-8 becomes U+FFFD.
std::string combine_tectonic_output(const TectonicRunResult& run);

// Cancelled -> Cancelled; Failed -> Err "Failed to run the TeX engine: {}", or, for a runaway,
// "LaTeX compilation stopped: {}".
CompileResult tectonic_failure_result(const TectonicRunResult& run);

}  // namespace papyrel::latex
