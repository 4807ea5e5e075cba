// The compile driver against a scripted engine: the order of checks, inline and cached PDFs, the
// retries and which failures end them, the message chosen from the log, the support files, the
// work folder that never stays behind, and the time limit.
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "latex/compile/engine_runner.h"
#include "latex/compile_fixture.h"
#include "utils/encoding.h"
#include "utils/text.h"

namespace papyrel::latex {
namespace {

const std::string kZhong = "\xE4\xB8\xAD\xE6\x96\x87";  // two CJK ideographs
// Three lines are the smallest number that counts as a glyph failure in the tests below; two are
// not enough. No line starts with "!", so the text carries no TeX error that would select another
// message.
const std::string kGlyphLog =
    "Missing character: There is no X in font a!\nMissing character: There is no Y in font a!\n"
    "Missing character: There is no Z in font a!\n";

using CompileDriver = CompileFixture;

// Both early exits must come before any engine run, log line or work folder. The expected message
// really holds two backslashes before "begin" and "end", since the literal escapes each of them.
TEST_F(CompileDriver, BlankSourceAndStaleTicketStopBeforeAnything) {
  auto r = compile(" \t\n ");
  EXPECT_EQ(r.status, CompileResult::Status::Err);
  EXPECT_EQ(r.message,
            "LaTeX compilation failed: the document is empty. Add some content between \\\\begin{document} and "
            "\\\\end{document} before compiling.");
  // The ticket is read first and the counter moved on afterwards, so the value passed below is one
  // behind, as if a newer request had arrived.
  const std::uint64_t stale = COMPILE_TICKET.load();
  ++COMPILE_TICKET;
  // The source is empty as well, yet the answer is Cancelled and not the empty-document error: the
  // ticket is checked before the text.
  EXPECT_EQ(compile_latex_document("", std::nullopt, stale, false).status, CompileResult::Status::Cancelled);
  EXPECT_EQ(engine_.runs(), 0);
  EXPECT_EQ(app_log().find("[LaTeX]"), std::string::npos);
  EXPECT_FALSE(work_folders_left());
}

// With the scripted engine removed and PATH pointing to an empty folder, a TeX installation on the
// test machine cannot be picked up by the search.
TEST_F(CompileDriver, EngineNotFoundListsWhereItLooked) {
  fs::remove(engine_.path());
  const fs::path empty_path = tmp_ / "empty-path";
  fs::create_directories(empty_path);
  // The value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty_path.c_str(), 1);
  // PATH belongs to the whole process, so only the compile runs with the changed value and it is
  // put back before the checks.
  auto r = compile(kDoc);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(r.message,
            "LaTeX engine not found. Run scripts/install-deps.sh to install TeX Live (latexmk and xelatex) for your "
            "platform (x86_64-unknown-linux-gnu), then compile again.");
  const std::string log = app_log();
  EXPECT_NE(log.find("[LaTeX] TeX engine not found: resource_dir = " + (tmp_ / "resources").string()),
            std::string::npos);
  EXPECT_NE(log.find("[LaTeX] tried path: bin/x86_64-unknown-linux-gnu/tectonic"), std::string::npos);
  EXPECT_NE(log.find("exists=false"), std::string::npos);
  EXPECT_FALSE(work_folders_left());
}

// The limit is inclusive: 2,000,000 bytes still travel as base64 in the result, and one byte more
// switches to a file in the preview cache that is named after the document id.
TEST_F(CompileDriver, PdfInlineUpToTwoMillionBytesElseCachedPath) {
  struct Case {
    std::size_t size;
    bool inline_pdf;
  };
  for (const Case c : {Case{100, true}, Case{2'000'000, true}, Case{2'000'001, false}}) {
    SCOPED_TRACE(c.size);
    // The header line is 9 bytes long, so the filler makes the whole PDF exactly c.size bytes, for
    // example 9 + 91 = 100.
    const std::string pdf = "%PDF-1.5\n" + std::string(c.size - 9, 'x');
    // Runs are counted across the compiles of one test, so the next run's number is the count so
    // far plus one.
    engine_.set(engine_.runs() + 1, "pdf", pdf);
    auto r = compile(kDoc, "doc-7");
    ASSERT_EQ(r.status, CompileResult::Status::Ok) << r.message;
    // Exactly one of the two fields is set; both or neither would make the two has_value() results
    // equal.
    EXPECT_NE(r.pdf_base64.has_value(), r.pdf_path.has_value());
    if (c.inline_pdf) {
      EXPECT_EQ(utils::base64_decode(*r.pdf_base64).value_or(""), pdf);
    } else {
      EXPECT_EQ(*r.pdf_path, (app_data() / "preview-pdf-cache" / "doc-7.pdf").string());
      EXPECT_EQ(testing::read_text(*r.pdf_path), pdf);
      EXPECT_NE(app_log().find("[LaTeX] large PDF via path bytes=2000001 path="), std::string::npos);
    }
  }
  EXPECT_NE(app_log().find("[LaTeX] compile ok in "), std::string::npos);
  EXPECT_FALSE(work_folders_left());
  EXPECT_FALSE(support_files_saved());
}

// Run 1 fails with an error that allows a retry, and run 2 succeeds on a text cleaned further. A
// failure repaired this way leaves neither a "compile failed" line nor support files.
TEST_F(CompileDriver, SecondAttemptWithExtraCleanupCanSucceed) {
  engine_.set(1, "exit", "1");
  engine_.set(1, "stdout", "! Some error.\n");
  engine_.set(2, "pdf", "%PDF-1.5 small");
  // The blank \mathrm group is the marker: it is still in the text of run 1 and gone from that of
  // run 2, which tells the two clean-ups apart.
  auto r = compile("\\documentclass{article}\n\\begin{document}\nA \\mathrm{ } B\n\\end{document}\n");
  ASSERT_EQ(r.status, CompileResult::Status::Ok) << r.message;
  EXPECT_EQ(engine_.runs(), 2);
  // Only the second run got the extra clean-up.
  EXPECT_NE(engine_.recorded(1, "main").find("\\mathrm{"), std::string::npos);
  EXPECT_EQ(engine_.recorded(2, "main").find("\\mathrm{"), std::string::npos);
  EXPECT_EQ(app_log().find("compile failed"), std::string::npos);
  EXPECT_FALSE(support_files_saved());
}

// The same kind of failure that gets a second attempt in the foreground ends a background compile
// after one run. The message has its own heading and starts at the "!" line, so the noise before
// it is dropped.
TEST_F(CompileDriver, BackgroundCompileMakesOneRunAtLowerPriority) {
  engine_.set(1, "exit", "1");
  engine_.set(1, "stdout", "noise line\n! Bad thing.\nl.3 here\n");
  auto r = compile(kDoc, std::nullopt, true);
  EXPECT_EQ(r.message, "LaTeX background prefetch failed:\n! Bad thing.\nl.3 here");
  EXPECT_EQ(engine_.runs(), 1);
  EXPECT_EQ(engine_.recorded(1, "nice"), "10\n");
  EXPECT_NE(app_log().find("[LaTeX] background prefetch stopped after one failed attempt in "), std::string::npos);
  EXPECT_FALSE(support_files_saved());

  // A foreground compile follows in the same process to show that the niceness of 10 applied to
  // the background engine alone and did not stick to the caller.
  engine_.set(2, "pdf", "%PDF");
  ASSERT_EQ(compile(kDoc).status, CompileResult::Status::Ok);
  EXPECT_EQ(engine_.recorded(2, "nice"), "0\n");
}

// A font error ends the attempts in whichever run it appears, and the message is then taken from
// that run. Only when it appears in the first run is the installation hint added.
TEST_F(CompileDriver, MissingFontHintOnlyAfterTheFirstRun) {
  const std::string font_log = "! fontspec Error: The font \"X\" cannot be found.\n";
  engine_.set(1, "exit", "1");
  engine_.set(1, "stdout", font_log);
  auto first = compile(kDoc);
  EXPECT_EQ(first.message,
            "LaTeX compilation failed (font not found):\n! fontspec Error: The font \"X\" cannot be found.\n\nHint: PDF "
            "preview on Linux uses `fontset=fandol` (TeX Live's Fandol CJK fonts). Install the TeX packages with "
            "scripts/install-deps.sh, then fully quit and reopen.");
  EXPECT_EQ(engine_.runs(), 1);

  // Run 2 fails with an ordinary error and is retried; run 3 then hits the font error. The message
  // names the font error and not "! Other.", the error of this compile's first run.
  engine_.set(2, "exit", "1");
  engine_.set(2, "stdout", "! Other.\n");
  engine_.set(3, "exit", "1");
  engine_.set(3, "stdout", font_log);
  auto second = compile(kDoc);
  EXPECT_EQ(second.message,
            "LaTeX compilation failed (font not found):\n! fontspec Error: The font \"X\" cannot be found.");
  // One run from the first compile plus two from the second.
  EXPECT_EQ(engine_.runs(), 3);
}

// A third run needs both CJK text in the source and at least three missing glyphs, and an
// undefined control sequence rules it out even then. Each other row breaks just one of these
// conditions.
TEST_F(CompileDriver, ThirdAttemptOnlyForCjkTextWithThreeMissingGlyphs) {
  struct Case {
    std::string name;
    std::string source;
    std::string log;
    int runs;
  };
  const std::string cjk = "\\documentclass{article}\n\\begin{document}\n" + kZhong + "\n\\end{document}\n";
  const std::vector<Case> cases = {
      {"CJK, three glyphs", cjk, kGlyphLog, 3},
      {"CJK, two glyphs", cjk, "Missing character: a\nMissing character: b\n", 2},
      {"no CJK", kDoc, kGlyphLog, 2},
      {"undefined control sequence", cjk, kGlyphLog + "! Undefined control sequence.\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = engine_.runs();
    // Three runs are scripted even where two are expected, so an unwanted third would fail too and
    // show up in the count. Unused numbers are scripted again by the next case: the second case
    // starts after run 3, scripts 4 to 6 and uses 4 and 5, and the third case begins again at 6.
    for (int k = 1; k <= 3; ++k) {
      engine_.set(before + k, "exit", "1");
      engine_.set(before + k, "stdout", c.log);
    }
    auto r = compile(c.source);
    EXPECT_EQ(r.status, CompileResult::Status::Err);
    EXPECT_EQ(engine_.runs() - before, c.runs);
    if (c.runs == 3) {
      // The source does not load hyperref, so finding it here shows that the driver put it into
      // the text of the third attempt.
      EXPECT_NE(engine_.recorded(before + 3, "main").find("\\usepackage{hyperref}"), std::string::npos);
      // rfind with position 0 can match only at the very start, so this checks how the message
      // begins.
      EXPECT_EQ(r.message.rfind("LaTeX compilation failed: CJK fonts could not load (TeX cache not found).", 0), 0u)
          << r.message;
      EXPECT_NE(r.message.find("\n\n--- Diagnostics (for support) ---\nTeX engine: " + engine_.path().string()),
                std::string::npos);
      EXPECT_NE(r.message.find("TeX caches: (none found"), std::string::npos);
    }
  }
}

// Each case fails twice with different logs, and the message must come from the first. The rows
// also fix precedence: a TeX error outranks "No pages of output", and the mention of lmroman turns
// a glyph failure into the general message.
TEST_F(CompileDriver, FinalMessageIsChosenFromTheFirstLog) {
  struct Case {
    std::string name;
    std::string log;
    std::string source;
    std::string expected_start;
    std::vector<std::string> contains;
  };
  // "The \foo here" is the fifth line, the one that "l.5" in the log refers to. The expected
  // excerpt marks that number, so adding or removing a line above it breaks the case.
  const std::string numbered_source =
      "\\documentclass{article}\n\\begin{document}\nline three\nline four\nThe \\foo here\nline six\n\\end{document}\n";
  const std::vector<Case> cases = {
      {"empty document", "xdvipdfmx: main.tex did not produce \"main.xdv\"; document is empty\n", kDoc,
       "LaTeX compilation failed: the document is empty.", {}},
      // TeX Live's words: no page shipped and no error. A document that fails on its first page
      // ships none either, and is no empty document.
      {"empty document, TeX Live", "Font Info: x\nNo pages of output.\nTranscript written on main.log.\n", kDoc,
       "LaTeX compilation failed: the document is empty.", {}},
      {"no pages after an error", "! Undefined control sequence.\nl.3 \\foo\nNo pages of output.\n", kDoc,
       "LaTeX compilation failed:\n! Undefined control sequence.", {}},
      {"lmroman glyphs are not the glyph family", kGlyphLog + "lmroman10-regular\n", kDoc,
       "LaTeX compilation failed:\n", {}},
      {"glyph family without CJK", kGlyphLog, kDoc,
       "LaTeX compilation failed: the chosen fonts could not represent some characters", {"--- Diagnostics"}},
      {"undefined environment", "! LaTeX Error: Environment lemma undefined.\n", kDoc,
       "LaTeX compilation failed: undefined environment (e.g. theorem).", {}},
      {"undefined control sequence", "! Undefined control sequence.\nl.5 The \\foo\n", numbered_source,
       "LaTeX compilation failed:\n! Undefined control sequence.\nl.5 The \\foo\n\nTeX log (line 5): The \\foo",
       {"\n\nCompiled source near line 5:\n", ">>    5 | The \\foo here\n"}},
      {"missing dollar", "! Missing $ inserted.\n", kDoc, "LaTeX compilation failed:\n! Missing $ inserted.",
       {"\n\nHint: `_` and `^` in normal text start math mode."}},
      {"nothing recognisable", "\n\n", kDoc,
       "LaTeX compilation failed. Check the preamble and main content for syntax errors, missing packages, or "
       "unsupported commands.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = engine_.runs();
    engine_.set(before + 1, "exit", "1");
    engine_.set(before + 1, "stdout", c.log);
    engine_.set(before + 2, "exit", "1");
    // This text is recognisable on purpose: if the log of run 2 reached the message, the check for
    // "A later run" would catch it.
    engine_.set(before + 2, "stdout", "! A later run says something else.\n");
    auto r = compile(c.source);
    ASSERT_EQ(r.status, CompileResult::Status::Err);
    EXPECT_EQ(r.message.rfind(c.expected_start, 0), 0u) << r.message;
    for (const auto& part : c.contains) EXPECT_NE(r.message.find(part), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("A later run"), std::string::npos);
  }
  // The support files hold the text and log of the first run.
  EXPECT_NE(testing::read_text(app_data() / "logs" / "last-preview-compile.tex").find("\\begin{document}"),
            std::string::npos);
  EXPECT_NE(app_log().find("[LaTeX] saved failed TeX to " + (app_data() / "logs" / "last-preview-compile.tex").string()),
            std::string::npos);
  EXPECT_NE(app_log().find("[LaTeX] compile failed missing_glyph_count=0 undefined_cs=false log_tail="),
            std::string::npos);
  EXPECT_FALSE(work_folders_left());
}

// latexmk fails a run whose bibliography database is missing after writing the PDF: without a TeX
// error that PDF is the preview, with the missing files named; with one, the run failed.
TEST_F(CompileDriver, MissingBibliographyDatabaseStillGivesThePdf) {
  // The missing files are listed three times in this output, while the message expected below
  // names each once, in order.
  const std::string latexmk_says =
      "Latexmk: Found bibliography file(s):\n  refs.bib\n  more.bib\nBib file(s) not found in search path:\n"
      "  refs.bib\n  more.bib\nLatexmk: I WON'T RUN 'bibtex main' because I don't find the following files:\n"
      "  refs.bib\n  more.bib\nLatexmk: Failure in processing file 'main.tex':\n";
  // The exit code reports failure although a PDF is written, so the driver cannot judge this run
  // by the code alone.
  engine_.set(1, "exit", "12");
  engine_.set(1, "stdout", latexmk_says);
  engine_.set(1, "pdf", "%PDF with ? citations");
  auto r = compile(kDoc);
  ASSERT_EQ(r.status, CompileResult::Status::Ok) << r.message;
  EXPECT_EQ(utils::base64_decode(*r.pdf_base64).value_or(""), "%PDF with ? citations");
  EXPECT_EQ(r.message, "Bibliography file not found: refs.bib, more.bib. The preview shows \"?\" for its citations.");
  // The PDF is accepted at once: a retry could not make the database appear, and the warning
  // travels in the message of an Ok result.
  EXPECT_EQ(engine_.runs(), 1);
  EXPECT_FALSE(support_files_saved());

  struct Case {
    std::string name;
    std::string stdout_text;
    bool pdf;
  };
  // Each row takes away something the exception needs: a log without TeX errors, a PDF on disk, or
  // the notice about missing files. A PDF alone does not turn a failed run into a preview.
  for (const Case& c : {Case{"a TeX error besides", latexmk_says + "! Undefined control sequence.\n", true},
                        Case{"no PDF written", latexmk_says, false},
                        Case{"another failure", "! Emergency stop.\n", true}}) {
    SCOPED_TRACE(c.name);
    const int run = engine_.runs() + 1;
    for (int k = run; k < run + 2; ++k) {  // attempts 1 and 2; no CJK, so no third
      engine_.set(k, "exit", "12");
      engine_.set(k, "stdout", c.stdout_text);
      if (c.pdf) engine_.set(k, "pdf", "%PDF");
    }
    EXPECT_EQ(compile(kDoc).status, CompileResult::Status::Err);
    // run is the number of the first attempt, so run + 1 is the second and last: after the one
    // good run above, the first case uses runs 2 and 3.
    EXPECT_EQ(engine_.runs(), run + 1);
  }
}

// The limit counts bytes, not characters, and the cut must not leave half a UTF-8 sequence in the
// file. Text below the limit is returned unchanged, without the truncation mark.
TEST_F(CompileDriver, SavedLogIsCutOnACharacterBoundary) {
  EXPECT_EQ(kept_preview_log("short"), "short");
  // A two-byte character straddles byte 12,000: it is left out whole.
  const std::string log = std::string(11'999, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(kept_preview_log(log), std::string(11'999, 'a') + "\xE2\x80\xA6\n(truncated)");
  engine_.set(1, "exit", "1");
  engine_.set(1, "stdout", log);
  // The second run fails without output, so the long text checked below can only come from the
  // first.
  engine_.set(2, "exit", "1");
  compile(kDoc);
  const std::string saved = testing::read_text(app_data() / "logs" / "last-preview-tectonic.log");
  // 12,000 less the byte of the split character, plus 3 bytes for the ellipsis and 12 for the line
  // feed and "(truncated)", gives 12,014. The mark is added on top of the limit.
  EXPECT_EQ(saved.size(), 12'000u - 1 + 3 + 12);
}

// The limit is long enough for the engine to start on a busy machine; the engine would sleep for
// ten minutes.
TEST_F(CompileDriver, TimeLimitKillsTheEngineGroup) {
  set_compile_time_limit_for_tests(std::chrono::seconds(5));
  engine_.set(1, "sleep", "600");
  const auto start = std::chrono::steady_clock::now();
  auto r = compile(kDoc);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.message, "Failed to run the TeX engine: timed out after 5 s (the TeX engine was stopped)");
  // The bound lies far above the 5 s limit and far below the 600 s sleep, so a slow machine passes
  // while an engine that slept to its end does not.
  EXPECT_LT(took, std::chrono::seconds(300));
  // A timeout is final: a retry would make the user wait for the whole limit again.
  EXPECT_EQ(engine_.runs(), 1);
  // Neither the script nor its sleep is left running.
  EXPECT_TRUE(group_ends_soon(std::stoi(engine_.recorded(1, "pid"))));
  EXPECT_FALSE(work_folders_left());
}

// The engine inherits the caller's environment with exceptions: a cache folder set outside is
// passed on, while the FONTCONFIG_ variables are removed. The variables are unset right after the
// compile, before a failed assertion could leave the test early.
TEST_F(CompileDriver, EngineEnvironmentAndProcessSetUp) {
  ::setenv("TECTONIC_CACHE_DIR", "/inherited/cache", 1);
  ::setenv("FONTCONFIG_FILE", "/x/fonts.conf", 1);
  ::setenv("FONTCONFIG_PATH", "/x", 1);
  engine_.set(1, "pdf", "%PDF");
  auto r = compile(kDoc);
  ::unsetenv("TECTONIC_CACHE_DIR");
  ::unsetenv("FONTCONFIG_FILE");
  ::unsetenv("FONTCONFIG_PATH");
  ASSERT_EQ(r.status, CompileResult::Status::Ok);
  EXPECT_EQ(engine_.recorded(1, "args"), "--print\nmain.tex\n");
  const std::string env = engine_.recorded(1, "env");
  EXPECT_NE(env.find("TECTONIC_CACHE_DIR=/inherited/cache\n"), std::string::npos);
  EXPECT_EQ(env.find("FONTCONFIG_"), std::string::npos);
  // These two are kpathsea settings, where "p" means paranoid: they restrict which files TeX may
  // open for reading and for writing.
  EXPECT_NE(env.find("openin_any=p\n"), std::string::npos);
  EXPECT_NE(env.find("openout_any=p\n"), std::string::npos);
  // With no terminal to read from, an engine that asks a question gets end of file and does not
  // wait for an answer.
  EXPECT_EQ(engine_.recorded(1, "stdin"), "/dev/null\n");
  // A group of its own, led by the watcher that started the engine and ends the group with us.
  EXPECT_EQ(engine_.recorded(1, "pgid"), engine_.recorded(1, "ppid") + "\n");
  // The group must differ from the caller's own, or a signal meant for the engine's group would
  // hit this process too.
  EXPECT_NE(std::stoi(engine_.recorded(1, "pgid")), static_cast<int>(::getpgrp()));
  const fs::path cwd = utils::trim(engine_.recorded(1, "cwd"));
  EXPECT_EQ(cwd.parent_path(), work_tmp());
  // The prefix is 14 characters long, and the total of 20 leaves six for the part that tells the
  // work folders apart.
  EXPECT_EQ(cwd.filename().string().substr(0, 14), "papyrel_latex_");
  EXPECT_EQ(cwd.filename().string().size(), 20u);
}

// Engine caches are still looked for beside the working folder; the engine itself never is.
TEST_F(CompileDriver, ValidTectonicCacheIsPassedAndLogged) {
  const fs::path cache = tmp_ / "resources" / "tectonic-cache";
  fs::create_directories(cache / "indexes");
  // One file lies in a subfolder and one directly under "files", so the expected blobs=2 shows
  // that the count descends into folders.
  testing::write_text(cache / "files" / "a" / "one.sty", "x");
  testing::write_text(cache / "files" / "two.sty", "x");
  // The marker is empty: its presence alone gives warmup=true in the log.
  testing::write_text(cache / ".cjk-warmup-ok", "");
  const fs::path old_cwd = fs::current_path();
  // The current folder is shared by the whole process, so it is changed only around the compile
  // and restored before the assertions, which may end the test early.
  fs::current_path(tmp_.path());
  engine_.set(1, "pdf", "%PDF");
  auto r = compile(kDoc);
  fs::current_path(old_cwd);
  ASSERT_EQ(r.status, CompileResult::Status::Ok);
  EXPECT_NE(engine_.recorded(1, "env").find("TECTONIC_CACHE_DIR=" + cache.string() + "\n"), std::string::npos);
  EXPECT_NE(app_log().find("[LaTeX] compile start engine=" + engine_.path().string() + " cache_count=1 background=false"),
            std::string::npos);
  EXPECT_NE(app_log().find("[LaTeX] cache[0] " + cache.string() + " blobs=2 warmup=true"), std::string::npos);
}

}  // namespace
}  // namespace papyrel::latex
