// One engine run against a scripted engine: outputs and exit codes as they come, the log text the
// diagnostics read (with main.log appended), a stale ticket that starts nothing, a program that
// cannot start, and xelatex run again until its references settle.
#include <gtest/gtest.h>

#include "latex/compile/engine_runner.h"
#include "latex/fake_engine.h"
#include "support/temp_dir.h"

namespace papyrel::commands::latex {
namespace {

using Clock = std::chrono::steady_clock;

class EngineRunner : public ::testing::Test {
 protected:
  EngineRunner() : engine_(tmp_ / "bin" / "tectonic", tmp_ / "plan") { fs::create_directories(work()); }
  fs::path work() const { return tmp_ / "work"; }
  TectonicRunResult run(const TexEngine& engine) {
    const std::uint64_t ticket = ++COMPILE_TICKET;
    return run_tectonic(engine, work(), std::nullopt, ticket, false, Clock::now() + std::chrono::seconds(60));
  }
  TexEngine tectonic() const { return {engine_.path(), TexEngineKind::Tectonic}; }
  testing::TempDir tmp_;
  FakeEngine engine_;
};

TEST_F(EngineRunner, OutputsExitCodesAndTheLogText) {
  auto quiet = run(tectonic());
  ASSERT_EQ(quiet.kind, TectonicRunResult::Kind::Finished);
  EXPECT_EQ(quiet.exit_code, 0u);
  EXPECT_EQ(combine_tectonic_output(quiet), "\n");

  engine_.set(2, "stdout", "out \xFF text\n");
  engine_.set(2, "stderr", "err text\n");
  engine_.set(2, "log", "! Only in the log.\n");
  engine_.set(2, "exit", "1");
  auto failed = run(tectonic());
  ASSERT_EQ(failed.kind, TectonicRunResult::Kind::Finished);
  EXPECT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(combine_tectonic_output(failed), "out \xEF\xBF\xBD text\n\nerr text\n\n! Only in the log.\n");

  // A main.log left by an earlier run is not reported again.
  auto after = run(tectonic());
  EXPECT_EQ(after.log_file_text, "");
}

TEST_F(EngineRunner, StaleTicketStartsNothingAndMissingProgramFails) {
  const std::uint64_t stale = COMPILE_TICKET.load();
  ++COMPILE_TICKET;
  auto r = run_tectonic(tectonic(), work(), std::nullopt, stale, false, Clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(r.kind, TectonicRunResult::Kind::Cancelled);
  EXPECT_EQ(engine_.runs(), 0);
  EXPECT_EQ(tectonic_failure_result(r).status, CompileResult::Status::Cancelled);

  auto missing = run({tmp_ / "nowhere" / "tectonic", TexEngineKind::Tectonic});
  ASSERT_EQ(missing.kind, TectonicRunResult::Kind::Failed);
  EXPECT_EQ(tectonic_failure_result(missing).message, "Failed to run the TeX engine: No such file or directory");
}

TEST_F(EngineRunner, TeXLiveArgumentsAndXelatexRerunsUntilReferencesSettle) {
  FakeEngine latexmk(tmp_ / "path" / "latexmk", tmp_ / "plan-latexmk");
  ASSERT_EQ(run({latexmk.path(), TexEngineKind::Latexmk}).kind, TectonicRunResult::Kind::Finished);
  EXPECT_EQ(latexmk.recorded(1, "args"),
            "-norc\n-xelatex\n-interaction=nonstopmode\n-halt-on-error\n-no-shell-escape\nmain.tex\n");

  FakeEngine xelatex(tmp_ / "path" / "xelatex", tmp_ / "plan-xelatex");
  xelatex.set(1, "log", "LaTeX Warning: Label(s) may have changed. Rerun to get cross-references right.\n");
  xelatex.set(2, "log", "LaTeX Warning: There were undefined references.\n");
  xelatex.set(3, "log", "LaTeX Warning: There were undefined references.\n");
  auto r = run({xelatex.path(), TexEngineKind::Xelatex});
  EXPECT_EQ(r.kind, TectonicRunResult::Kind::Finished);
  EXPECT_EQ(xelatex.runs(), 3);  // at most three runs
  EXPECT_EQ(xelatex.recorded(1, "args"), "-interaction=nonstopmode\n-halt-on-error\n-no-shell-escape\nmain.tex\n");

  FakeEngine settled(tmp_ / "path2" / "xelatex", tmp_ / "plan-settled");
  run({settled.path(), TexEngineKind::Xelatex});
  EXPECT_EQ(settled.runs(), 1);
}

}  // namespace
}  // namespace papyrel::commands::latex
