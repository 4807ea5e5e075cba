// Compile diagnostics: noise and error lines, the bounded summary, the source excerpt around the
// reported line, the undefined-command hint, the missing font, the support text and the saved
// files.
#include <gtest/gtest.h>

#include "latex/compile/diagnostics.h"
#include "latex/text_case.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::latex {
namespace {

namespace fs = std::filesystem;

TEST(Diagnostics, NoiseLines) {
  // The fontconfig message counts in either case and also behind a "warning:" prefix. A file being
  // opened counts when the bracket starts the line, leading blanks aside, and the name ends in a
  // package, class or definition extension; the closing bracket may be missing.
  for (const char* noise : {"", "   ", "Fontconfig error: x", "warning: fontconfig error: y", "note: Running xdv",
                            "x is deprecated.", "(/usr/share/a.sty)", "  (b.cls", "(c.def", "(d.cfg"})
    EXPECT_TRUE(is_latex_log_noise(noise)) << noise;
  // Near misses that must stay: an error that merely names a .sty file, a bracket in the middle of
  // a line, a .tex file, and a fontconfig line that is no error.
  for (const char* line : {"! LaTeX Error: File `a.sty' not found.", "Output (a.sty", "(a.tex)", "fontconfig warning"})
    EXPECT_FALSE(is_latex_log_noise(line)) << line;
}

TEST(Diagnostics, ErrorSummary) {
  // Two ways to a summary: when lines carry an error marker, those alone are kept, trimmed and in
  // order; otherwise the last twelve lines that are not noise stand in, so 14 plain lines give 3
  // to 14. Noise goes first, which is why the Fontconfig line does not count as an error and
  // "plain" is left.
  expect_cases(extract_latex_errors,
               {
                   {"noise only", "\n(a.sty)\nFontconfig error: x\n\n", ""},
                   {"bang line naming a package", "text\n! LaTeX Error: File `x.sty' not found.\nmore",
                    "! LaTeX Error: File `x.sty' not found."},
                   {"error markers", "a\n  l.7 \\foo  \nb error: c\nd Error: e\nFatal error occurred\nEmergency stop\n"
                    "main.tex:3: x\nLaTeX Warning: Reference `a' undefined\n",
                    "l.7 \\foo\nb error: c\nd Error: e\nFatal error occurred\nEmergency stop\nmain.tex:3: x\n"
                    "LaTeX Warning: Reference `a' undefined"},
                   {"fontconfig error line is noise", "Fontconfig error: x\nplain", "plain"},
                   {"five plain lines", "1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5"},
                   {"last twelve lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n",
                    "3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14"},
                   {"carriage returns", "! a\r\n! b\r\n", "! a\n! b"},
               });
  // 4000 bytes of error lines are cut to 3500, a two-byte character straddling the cut goes whole.
  std::string log = "! " + std::string(3497, 'x') + "\xC3\xA9" + std::string(500, 'y');
  // The "! " and 3497 x make 3499 bytes, so the two-byte character takes bytes 3500 and 3501. A
  // cut at 3500 would split it and leave broken UTF-8; the cut moves back to 3499 instead.
  const std::string summary = extract_latex_errors(log);
  EXPECT_EQ(summary, "! " + std::string(3497, 'x') + "\n\xE2\x80\xA6 (log truncated)");
}

TEST(Diagnostics, SourceExcerpt) {
  const std::string five = "one\ntwo\nthree\nfour\nfive\n";
  EXPECT_EQ(latex_error_context("./main.tex:2: Undefined", five).value_or("-"),
            "Compiled source near line 2:\n      1 | one\n>>    2 | two\n      3 | three\n      4 | four\n");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "L" + std::to_string(i) + "\n";
  EXPECT_EQ(latex_error_context("! x\nl.15 \\foo\n", ten).value_or("-"),
            "TeX reported line 15, but compiled source has only 10 lines (showing tail):\n      2 | L2\n      3 | L3\n"
            "      4 | L4\n      5 | L5\n      6 | L6\n      7 | L7\n      8 | L8\n      9 | L9\n>>   10 | L10\n");
  EXPECT_FALSE(latex_error_context("main.tex:0: x", five));
  EXPECT_FALSE(latex_error_context("l.3 x", ""));
  EXPECT_FALSE(latex_error_context("no line here", five));
  // A number too large to read falls back to the marker line.
  EXPECT_EQ(latex_error_context("main.tex:99999999999999999999999: x\nl.1 y", five).value_or("-").substr(0, 29),
            "Compiled source near line 1:\n");
}

TEST(Diagnostics, UndefinedControlSequenceHint) {
  // The hint takes the number from the l.7 line and the trimmed text after it. When nothing
  // follows the number, the next line that is not blank supplies the text, as in the second case;
  // when there is none, there is no hint.
  EXPECT_EQ(undefined_control_sequence_hint("! Undefined control sequence.\nl.7 \\foo bar  \n").value_or("-"),
            "TeX log (line 7): \\foo bar");
  EXPECT_EQ(undefined_control_sequence_hint("! Undefined control sequence.\r\nl.7\n\n   next line\n").value_or("-"),
            "TeX log (line 7): next line");
  EXPECT_FALSE(undefined_control_sequence_hint("! Undefined control sequence.\nl.7   \n  \n"));
  // A line number alone is not enough: other errors give no hint.
  EXPECT_FALSE(undefined_control_sequence_hint("! Missing $ inserted.\nl.7 x"));
}

TEST(Diagnostics, MissingFont) {
  EXPECT_TRUE(is_missing_font_log("! fontspec Error: The font \"X\" cannot be found."));
  EXPECT_FALSE(is_missing_font_log("fontspec error: cannot be found"));
}

TEST(Diagnostics, SupportTextAndSavedFiles) {
  testing::TempDir tmp;
  // No caches and no saved source: the text must say that none were found and leave out the "saved
  // TeX" line.
  const std::string text = build_compile_diagnostics("/usr/bin/latexmk", {}, "! Bad.\n", std::nullopt);
  EXPECT_EQ(text.rfind("\n\n--- Diagnostics (for support) ---\nTeX engine: /usr/bin/latexmk\nTeX caches: (none found", 0),
            0u);
  EXPECT_NE(text.find("cwd: "), std::string::npos);
  EXPECT_NE(text.find("exe: "), std::string::npos);
  EXPECT_EQ(text.find("saved TeX"), std::string::npos);
  // The expected tail is 26 bytes long: 20 for the heading with its two line feeds and 6 for "!
  // Bad.", so the log's own final line feed is dropped.
  EXPECT_EQ(text.substr(text.size() - 26), "\nTeX log (summary):\n! Bad.");

  // The app data folder is state of the whole process, so one set by an earlier test is cleared
  // first. Without a folder, saving returns nothing.
  utils::reset_app_data_dir_for_tests();
  EXPECT_FALSE(save_last_preview_source("x"));
  utils::set_app_data_dir(tmp.path());
  const auto saved = save_last_preview_source("\\documentclass{article}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, tmp / "logs" / "last-preview-compile.tex");
  save_last_preview_log("the log");
  EXPECT_EQ(testing::read_text(tmp / "logs" / "last-preview-tectonic.log"), "the log");

  const fs::path cache = tmp / "cache";
  // One file below files/ is what bundle_files=1 counts in the text checked below.
  testing::write_text(cache / "files" / "a", "x");
  const std::string with_cache = build_compile_diagnostics("/e", {cache}, "", saved);
  EXPECT_NE(with_cache.find("TeX caches (1):\n  1. " + cache.string() + " (bundle_files=1, cjk_warmup=false)\n"),
            std::string::npos);
  EXPECT_NE(with_cache.find("saved TeX: " + saved->string() + "\napp log: " + (tmp / "logs" / "app.log").string()),
            std::string::npos);
  // An empty log leaves out the summary heading as well.
  EXPECT_EQ(with_cache.find("summary"), std::string::npos);
  // Puts the shared setting back, as the temp folder it names is removed when the test ends.
  utils::reset_app_data_dir_for_tests();
}

// TeX Live prints what TeX says to the terminal and to main.log, and latexmk repeats it run after
// run: the log and the summary keep each line once.
TEST(Diagnostics, EachLineOnce) {
  // Copies are compared without their indentation and the first one stays as written. Blank lines
  // follow a rule of their own: a run of them shrinks to one. A final line feed is kept when the
  // input has one and not added when it has none.
  expect_cases(lines_once, {
                               {"repeated block", "! Error.\nl.3 x\n\n! Error.\nl.3 x\nend\n",
                                "! Error.\nl.3 x\n\nend\n"},
                               {"indented copies", "Warning: a\n  Warning: a\nb", "Warning: a\nb"},
                               {"blank runs", "a\n\n\n\nb\n", "a\n\nb\n"},
                               {"no final line feed", "a\nb", "a\nb"},
                               {"empty", "", ""},
                           });
  // The summary removes repeats as well, so a second latexmk run does not use up its limited
  // length.
  EXPECT_EQ(
      extract_latex_errors("! Undefined control sequence.\nl.4 \\x\n! Undefined control sequence.\nl.4 \\x\n"),
      "! Undefined control sequence.\nl.4 \\x");
}

TEST(Diagnostics, EmptyDocumentAndMissingBibliography) {
  EXPECT_TRUE(is_empty_document_log("Font Info\nNo pages of output.\n"));
  // "No pages of output" means an empty document only if no error came before it; otherwise the
  // error is what has to be reported.
  EXPECT_FALSE(is_empty_document_log("! LaTeX Error: x\nNo pages of output.\n"));
  EXPECT_FALSE(is_empty_document_log("Output written on main.xdv (1 page).\n"));
  EXPECT_TRUE(has_tex_error("a\n! Missing $ inserted.\n"));
  // The "!" has to start the line; one in running text is no TeX error.
  EXPECT_FALSE(has_tex_error("a ! b\nPackage natbib Warning: Citation `x' undefined\n"));
  // Names are gathered from three kinds of message, and refs.bib, reported twice, is listed once.
  // An indented list ends at the first line that is not part of it: "Latexmk: x" closes the first,
  // and the blank line closes the second, so d.bib is not taken.
  EXPECT_EQ(missing_bibliography_files("Bib file(s) not found in search path:\n  refs.bib\n  b.bib\nLatexmk: x\n"
                                       "Latexmk: I WON'T RUN 'biber main' because I don't find the following files:\n"
                                       "  c.bib\n\n  d.bib\n"
                                       "I couldn't open database file refs.bib\nI couldn't open database file e.bib\n"),
            (std::vector<std::string>{"refs.bib", "b.bib", "c.bib", "e.bib"}));
  // The same indented layout under a heading for files that were found yields nothing: the heading
  // decides, not the indentation.
  EXPECT_TRUE(missing_bibliography_files("Latexmk: Found bibliography file(s):\n  refs.bib\n").empty());
}

}  // namespace
}  // namespace papyrel::latex
