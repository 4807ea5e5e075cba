// The preview preamble fix and the preparation of main.tex: CJK and non-CJK paths, package block
// placement, font lines, pdfTeX lines, literal fixes and the minimal preamble of the last retry.
#include <gtest/gtest.h>

#include "latex/preview_fix/preview_preamble.h"
#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/sanitizer.h"
#include "latex/text_case.h"

namespace papyrel::latex {
namespace {

const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D
// The expected results share this class line and the package line below, so a change of the
// preview's options is made here once.
const std::string kClass = "\\documentclass[scheme=plain,fontset=fandol]{ctexart}";
const std::string kCtex = "\\usepackage[scheme=plain,fontset=fandol]{ctex}";

TEST(PreviewPreamble, NonCjkPath) {
  // Each case is a name, the source and the expected result. "[UTF8]" gives way to the preview
  // options, but a list that already has "fontset=fandol" stays as written, "UTF8" included. A
  // font line is matched from the first column and leaves its newline behind, hence the empty line
  // in the SimSun case. The pass-options line goes together with its newline, and the result has
  // no fontspec line, although needs_cjk_setup is true for such a line in the Rules test.
  expect_cases(fix_preview_preamble,
               {
                   {"nothing to do", "\\documentclass{report}\n\\begin{document}x\\end{document}",
                    "\\documentclass{report}\n\\begin{document}x\\end{document}"},
                   {"ctex package gets the preview options",
                    "\\documentclass{article}\n\\usepackage{ctex}\n\\begin{document}x\\end{document}",
                    "\\documentclass{article}\n" + kCtex + "\n\\begin{document}x\\end{document}"},
                   {"UTF8 option is replaced", "\\usepackage[UTF8]{ctex}", kCtex},
                   {"preview font set stays", "\\usepackage[fontset=fandol,UTF8]{ctex}",
                    "\\usepackage[fontset=fandol,UTF8]{ctex}"},
                   {"CJK package alone", "\\usepackage{CJK}\nx", "\\usepackage{CJK}\nx"},
                   {"non-Fandol CJK font line emptied", "\\usepackage{xeCJK}\n\\setCJKmainfont{SimSun}\nx",
                    "\\usepackage{xeCJK}\n\nx"},
                   {"Fandol font line stays off the CJK path", "\\setCJKmainfont{FandolSong}\nx",
                    "\\setCJKmainfont{FandolSong}\nx"},
                   {"indented font line is not matched", "\\usepackage{xeCJK}\n  \\setCJKmainfont{SimSun}\n",
                    "\\usepackage{xeCJK}\n  \\setCJKmainfont{SimSun}\n"},
                   {"pass options dropped", "\\PassOptionsToPackage{UTF8}{ctex}\n\\usepackage{ctex}\n", kCtex + "\n"},
               });
}

TEST(PreviewPreamble, CjkPath) {
  // The character in the body is what puts even a plain article or report on the CJK path.
  const std::string body = "\\begin{document}\n" + kZhong + "\n\\end{document}\n";
  // The fontspec and ctex lines go directly before "\begin{document}", and an existing ctex line
  // is removed first so that the package is loaded once. Any mention of fontspec,
  // "\RequirePackage" included, suppresses the added fontspec line. Without a document or class
  // line the block goes to the front. A class on the last line has no newline to insert after, so
  // the block lands before it. CJKutf8 leaves an empty line where it stood, but ctex does not.
  expect_cases(fix_preview_preamble,
               {
                   {"article becomes the preview class", "\\documentclass[11pt]{article}\n" + body,
                    kClass + "\n\\usepackage{fontspec}\n" + kCtex + "\n" + body},
                   {"report keeps its class", "\\documentclass{report}\n" + body,
                    "\\documentclass{report}\n\\usepackage{fontspec}\n" + kCtex + "\n" + body},
                   {"fontspec still named elsewhere", "\\documentclass{report}\n\\RequirePackage{fontspec}\n" + body,
                    "\\documentclass{report}\n\\RequirePackage{fontspec}\n" + kCtex + "\n" + body},
                   {"ctexart class line and package", "\\documentclass[UTF8]{ctexart}\n\\usepackage{ctex}\n" + body,
                    kClass + "\n\\usepackage{fontspec}\n" + kCtex + "\n" + body},
                   {"no class and no document", kZhong, "\\usepackage{fontspec}\n" + kCtex + "\n" + kZhong},
                   {"class on the last line", kZhong + "\\documentclass{report}",
                    kZhong + "\\usepackage{fontspec}\n" + kCtex + "\n\\documentclass{report}"},
                   {"CJK packages leave empty lines", "\\documentclass{report}\n\\usepackage{CJKutf8}\n" + body,
                    "\\documentclass{report}\n\n\\usepackage{fontspec}\n" + kCtex + "\n" + body},
                   {"Fandol font line goes on the CJK path",
                    "\\documentclass{report}\n\\usepackage{ctex}\n\\setCJKmainfont{FandolSong}\n" + body,
                    "\\documentclass{report}\n\\usepackage{fontspec}\n" + kCtex + "\n" + body},
                   {"main font and polyglossia go",
                    "\\documentclass{article}\n\\usepackage{polyglossia}\n\\setdefaultlanguage{english}\n"
                    "\\setmainfont{Arial}\n" + body,
                    kClass + "\n\\usepackage{fontspec}\n" + kCtex + "\n" + body},
               });
}

TEST(PreviewPreamble, Rules) {
  // "fontset=mac" is also the beginning of "macnew" and "macold". The longer names have to be
  // matched whole, or "fontset=macnew" would end up as "fontset=fandolnew". The rewrite works on
  // plain text, so it reaches into comments too.
  expect_cases(rewrite_fontset_options,
               {
                   {"mac family and none", "fontset=macnew fontset=macold fontset=mac fontset=none",
                    "fontset=fandol fontset=fandol fontset=fandol fontset=fandol"},
                   {"Windows fonts are absent here", "% fontset=windows", "% fontset=fandol"},
                   {"preview font set stays", "fontset=fandol", "fontset=fandol"},
               });
  expect_cases(strip_pdftex_lines,
               {
                   {"fontenc", "\\usepackage[T1]{fontenc}\nx", "x"},
                   {"input glyphtounicode", "\\input{glyphtounicode}\n\\input glyphtounicode\nx", "x"},
                   {"gentounicode", "\\pdfgentounicode=1\nx", "x"},
                   {"two packages in one line stay", "\\usepackage{inputenc,fontenc}\n",
                    "\\usepackage{inputenc,fontenc}\n"},
                   {"pdfoutput after other text stays", "a \\pdfoutput=1\n", "a \\pdfoutput=1\n"},
                   {"pdfoutput line", "\\pdfoutput=1\nx", "x"},
                   {"RequirePDFTeX", "\\RequirePDFTeX\nx", "x"},
               });
  // The match needs the newline before the block, so a block that opens the text is left alone.
  // After a line, the block goes with one newline: "x", the block and "y" become "x\ny".
  expect_cases(drop_pingfang_font_blocks,
               {
                   {"block on the first line stays", "\\IfFontExistsTF{PingFang SC}{a}{b\n}\nx",
                    "\\IfFontExistsTF{PingFang SC}{a}{b\n}\nx"},
                   {"block after a line", "x\n\\IfFontExistsTF{PingFang SC}{\n  a\n}\ny", "x\ny"},
               });
  // The removal runs from "\IfFontExistsTF" over all three arguments and the newline after the
  // last brace, so "a" and "b" end up on one line.
  EXPECT_EQ(drop_times_font_fallback(
                "a\\IfFontExistsTF{Times New Roman}{\\setmainfont{Times New Roman}}{%\n  \\setmainfont{X}\n}\nb"),
            "ab");
  // Loading CJK or ctex does not by itself call for the CJK path, which fits the non-CJK cases
  // above: there the ctex line just gets its options. Options passed to ctex, or one of its
  // classes, do call for it.
  EXPECT_FALSE(needs_cjk_setup("\\usepackage{CJK}"));
  EXPECT_FALSE(needs_cjk_setup("\\usepackage{ctex}"));
  EXPECT_TRUE(needs_cjk_setup("\\PassOptionsToPackage{x}{ctex}"));
  EXPECT_TRUE(needs_cjk_setup("\\documentclass{ctexbook}"));
}

TEST(PreviewSource, ContainsCjkText) {
  // The "a " in front makes sure that the scan goes beyond the first character.
  for (const char* yes : {"\xE4\xB8\xAD", "\xED\x95\x9C", "\xE3\x82\xA2", "\xE3\x80\x82", "\xEF\xBC\xA1"})
    EXPECT_TRUE(contains_cjk_text(std::string("a ") + yes)) << yes;
  // Two of these share their first byte, E3 or EF, with characters in the list above and are three
  // bytes long as well. Neither the first byte nor the length can decide, so the whole character
  // has to be looked at.
  for (const char* no : {"\xE3\x84\x80", "\xEF\xBF\xB0", "\xC3\xA9", ""}) EXPECT_FALSE(contains_cjk_text(no)) << no;
}

TEST(PreviewSource, LiteralFixes) {
  // A blank after "\Today" is taken out with the fix, but a blank between the brace and "\Today"
  // prevents the match. In the last case the whole of "\textbackslash{\}" is replaced, not just
  // its argument.
  expect_cases(apply_literal_fixes, {
                                        {"Today", "\\date{\\Today}", "\\date{\\today}"},
                                        {"Today and blank", "\\date{\\Today }", "\\date{\\today}"},
                                        {"blank before Today stays", "\\date{ \\Today}", "\\date{ \\Today}"},
                                        // A whole '\textbackslash{}' is valid LaTeX for a printed backslash.
                                        {"textbackslash stays", "a\\textbackslash{}b", "a\\textbackslash{}b"},
                                        {"textbackslash with escaped brace", "\\textbackslash{\\}", "\\%"},
                                    });
}

TEST(PreviewSource, ExtraCleanupRemovesEmptyMathrm) {
  const std::string source = "a \\mathrm{ } b";
  // Both checks look for the opening "\mathrm{" alone, so other changes the preparation makes to
  // the text do not matter. The flag decides whether the empty group goes.
  EXPECT_NE(prepare_preview_source(source, false).find("\\mathrm{"), std::string::npos);
  EXPECT_EQ(prepare_preview_source(source, true).find("\\mathrm{"), std::string::npos);
}

TEST(PreviewSource, RebuildPreviewPreamble) {
  const std::string head = kClass + "\n\\usepackage{amsmath}\n\\usepackage{graphicx}\n\\usepackage{hyperref}\n";
  const std::string body = "\\begin{document}x\\end{document}";
  // Title, author and date are copied as written, in that fixed order, and an empty line closes
  // the preamble even when none was found. Braces are counted, so "{A {B} C}" is taken whole.
  // "\title[short]{X}" is skipped because no brace follows the command, and "\titlepage" and
  // "\authorrunning" are different commands. Of two authors the first is kept. A title whose brace
  // never closes is dropped and does not swallow the document.
  expect_cases(rebuild_preview_preamble,
               {
                   {"documented example",
                    "\\documentclass{article}\n\\usepackage{foo}\n\\title{A {B} C}\n\\date {2024}\n" + body,
                    head + "\\title{A {B} C}\n\\date {2024}\n\n" + body},
                   {"order is title, author, date", "\\date{D}\\author{B}\\title{T}\n" + body,
                    head + "\\title{T}\n\\author{B}\n\\date{D}\n\n" + body},
                   {"short title is not carried", "\\title[short]{X}\n\\titlepage\n" + body, head + "\n" + body},
                   {"first countable author", "\\authorrunning{R}\\author{A}\\author{B}\n" + body,
                    head + "\\author{A}\n\n" + body},
                   {"unclosed title", "\\title{never closed\n" + body, head + "\n" + body},
               });
  // With no "\begin{document}" there is nothing to separate the preamble from the body, so the
  // rebuild falls back to the ordinary fix.
  const std::string no_document = "\\documentclass{article}\n" + kZhong;
  EXPECT_EQ(rebuild_preview_preamble(no_document), fix_preview_preamble(no_document));
}

TEST(PreviewSource, RepairImportedLatexOfPlainTextIsTwoSanitizerRuns) {
  // "\date{\Today}" is in the text so that the literal fixes have something to change; without it
  // their part in the chain would go untested.
  const std::string text = "Results: 5~\\mathrm{kg} and \\mum, \\date{\\Today}.";
  // The expectation is built from the real functions, so it pins the order, literal fixes first
  // and then the sanitizer twice, and not the sanitizer's exact output. It keeps holding when the
  // sanitizer's rules change.
  EXPECT_EQ(repair_imported_latex(text), sanitize_latex(sanitize_latex(apply_literal_fixes(text))));
}

}  // namespace
}  // namespace papyrel::latex
