// One engine run against a scripted engine: outputs and exit codes as they come, the log text the
// diagnostics read (with main.log appended), a stale ticket that starts nothing, a program that
// cannot start, and xelatex run again until its references settle.
#include <gtest/gtest.h>

#include "latex/compile/engine_runner.h"
#include "latex/fake_engine.h"
#include "support/temp_dir.h"
#include "utils/process.h"

namespace papyrel::latex {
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

// What the engine prints is kept as its head and its tail with a line in place of the rest, from
// the output streams and from main.log alike; nothing of the middle reaches the log text.
TEST_F(EngineRunner, LongOutputKeepsItsHeadAndTail) {
  const std::string middle = "MIDDLE-LINE\n";
  std::string printed = "FIRST-LINE\n";
  while (printed.size() < 3 * ENGINE_OUTPUT_KEPT_BYTES) printed += middle;
  printed += "! LAST ERROR LINE.\n";
  engine_.set(1, "stdout", printed);
  engine_.set(1, "log", printed);
  engine_.set(1, "exit", "1");
  auto r = run(tectonic());
  ASSERT_EQ(r.kind, TectonicRunResult::Kind::Finished);
  const std::string omitted =
      "[... " + std::to_string(printed.size() - 2 * ENGINE_OUTPUT_KEPT_BYTES) + " bytes of the TeX engine's output left out ...]";
  for (const std::string* kept : {&r.stdout_text, &r.log_file_text}) {
    EXPECT_LT(kept->size(), 2 * ENGINE_OUTPUT_KEPT_BYTES + 100);
    EXPECT_EQ(kept->rfind("FIRST-LINE\n", 0), 0u);
    EXPECT_NE(kept->find(omitted), std::string::npos);
    EXPECT_EQ(kept->substr(kept->size() - 19), "! LAST ERROR LINE.\n");
  }
  EXPECT_NE(combine_tectonic_output(r).find("! LAST ERROR LINE."), std::string::npos);
}

// An engine that prints or writes its log without end is stopped once either passes the limit,
// long before the compile's time limit, and says why.
TEST_F(EngineRunner, RunawayOutputOrLogStopsTheRun) {
  set_engine_output_limit_for_tests(2 * 1024 * 1024);
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {{"printing", "#!/bin/sh\nexec yes 'Overfull hbox in a loop'\n"},
                        {"log", "#!/bin/sh\nexec yes 'a log line in a loop' > main.log\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = tmp_ / c.name / "bin" / "tectonic";
    testing::write_text(program, c.script);
    fs::permissions(program, fs::perms::owner_all);
    const auto start = Clock::now();
    auto r = run({program, TexEngineKind::Tectonic});
    ASSERT_EQ(r.kind, TectonicRunResult::Kind::Failed);
    EXPECT_TRUE(r.runaway);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(50));
    EXPECT_EQ(tectonic_failure_result(r).message,
              "LaTeX compilation stopped: the TeX engine wrote more than 2 MB of output (does the document print or "
              "write in a loop that never ends?)");
  }
  set_engine_output_limit_for_tests(0);
}

// TeX Live itself on a document that prints in a loop (a host once took 1.9 GB and wrote a log of
// about 1 GB before the time limit stopped it).
TEST_F(EngineRunner, RealTeXOnAMessageLoopIsStopped) {
  const auto latexmk = utils::find_executable("latexmk", utils::PathSearch::absolute_folders_only);
  if (!latexmk) GTEST_SKIP() << "latexmk is not installed (scripts/install-deps.sh)";
  set_engine_output_limit_for_tests(8 * 1024 * 1024);
  testing::write_text(work() / "main.tex",
                      "\\documentclass{article}\n\\begin{document}\n"
                      "\\loop\\message{a message printed again and again}\\iftrue\\repeat\n\\end{document}\n");
  auto r = run({*latexmk, TexEngineKind::Latexmk});
  set_engine_output_limit_for_tests(0);
  ASSERT_EQ(r.kind, TectonicRunResult::Kind::Failed) << r.error;
  EXPECT_TRUE(r.runaway);
  std::error_code ec;
  const auto log_size = fs::file_size(work() / "main.log", ec);
  EXPECT_LT(ec ? 0 : log_size, 64u * 1024 * 1024);
}

}  // namespace
}  // namespace papyrel::latex
