#include <gtest/gtest.h>

#include <string>

#include "stories_db/documents.h"
#include "stories_db/text_rules.h"

namespace papyrel::stories_db {
namespace {

std::string doc(const std::string& preamble, const std::string& body) {
  return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body + "\n\\end{document}";
}

struct TitleCase {
  const char* name;
  std::string text;
  std::string title;
};

TEST(TextRules, Titles) {
  const std::string long_title(100, 'x');
  const std::string cjk_title = "\xE6\xA0\x87\xE9\xA2\x98";  // two Han characters, 6 bytes
  std::string eighty_one_cjk;
  for (int i = 0; i < 41; ++i) eighty_one_cjk += cjk_title;  // 82 characters
  const TitleCase cases[] = {
      {"template", std::string(kNewDocumentTemplate), "Untitled"},
      {"preamble title", doc("\\title{Results}\n", "Body line"), "Results"},
      {"empty preamble title falls to the section", doc("\\title{}\n", "\\section{Intro}\ntext"), "Intro"},
      {"title after begin document", doc("", "\\title{Late Title}\ntext"), "Late Title"},
      {"trailing par removed", doc("\\title{  Paper \\par }\n", "x"), "Paper"},
      {"braces only rejected", doc("\\title{{}}\n", "First line"), "First line"},
      {"escaped brace stays inside", doc("\\title{A \\} B}\n", "x"), "A \\} B"},
      {"double backslash before brace closes", doc("\\title{A\\\\}\n", "x"), "A\\\\"},
      {"unclosed then complete", "\\title{never closed\n\\title{Second}", "Second"},
      {"long title cut to 80 characters", doc("\\title{" + long_title + "}\n", "x"), std::string(80, 'x')},
      {"cut never splits a character", doc("\\title{" + eighty_one_cjk + "}\n", "x"), eighty_one_cjk.substr(0, 240)},
      {"commands inside stay", doc("\\title{\\textbf{Bold} title}\n", "x"), "\\textbf{Bold} title"},
      {"earliest sectioning command wins", doc("", "\\section*{Star}\n\\chapter{Ch}\n"), "Star"},
      {"empty first section rules that opening out",
       doc("", "\\section{}\n\\subsection{Sub}\n\\section{Later}\n"), "Sub"},
      {"plain line after comments and commands", doc("", "% note\n\\maketitle\n{}\n  The first line \\par\nnext"),
       "The first line"},
      {"braces and par only gives Untitled", doc("", "{}\\par\nSecond line"), "Untitled"},
      {"no document markers: the whole text", "Just a line\nand more", "Just a line"},
      {"percent title is kept", doc("\\title{%comment}\n", "x"), "%comment"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_latex_title(c.text), c.title) << c.name;
}

struct CountCase {
  const char* name;
  std::string body;
  std::uint32_t words;
};

TEST(TextRules, WordCounts) {
  const CountCase cases[] = {
      {"two words, equation, citation macro",
       "Hello world\n\\begin{equation}x = y + z\\end{equation}\n\\papyrelcite{a}{b}{c}", 2},
      {"two Han characters and a word", "\xE4\xBD\xA0\xE5\xA5\xBD world", 3},
      {"hyphen and apostrophes join", "state-of-the-art don't it\xE2\x80\x99s", 3},
      {"decimal number counts two", "3.14", 2},
      {"comment is dropped", "one two % three four", 2},
      {"escaped percent keeps the rest", "one 50\\% two", 3},
      {"bold word counts once", "\\textbf{word}", 1},
      {"inline and display maths dropped", "a $x+y$ b \\[ z \\] c $$ w $$ d", 4},
      {"labels and refs dropped", "see \\ref{fig:one} and \\cite{key}", 2},
      {"bibliography dropped", "text \\begin{thebibliography}{9}\\bibitem{a} Author\\end{thebibliography}", 1},
      {"environment markers dropped", "\\begin{itemize}\\item one\\end{itemize}", 1},
      {"comment at line start", "% only a comment\nvisible", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_words(c.body), c.words) << c.name;
    EXPECT_EQ(count_words(doc("\\title{Ignored Preamble Words}\n", c.body)), c.words) << c.name << " (in document)";
  }
  EXPECT_EQ(count_words(kNewDocumentTemplate), 0u);
  EXPECT_EQ(count_words("\\begin{document}\nalpha beta"), 2u) << "body runs to the end without \\end{document}";
}

TEST(TextRules, ReadingTime) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 1}, {200, 1}, {201, 2}, {4294967295u, 21474837}};
  for (auto [words, minutes] : cases) EXPECT_EQ(reading_time_minutes(words), minutes) << words;
}

TEST(TextRules, JunkTitles) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},          {"{}", true},   {"} % comment", true}, {"{}} %x", true}, {"{ } %x", false},
      {"   ", false},       {"%x", false},  {"Results", false},    {"{a}", false},
  };
  for (auto [text, junk] : cases) EXPECT_EQ(is_junk_title(text), junk) << '"' << text << '"';
}

TEST(TextRules, BracedArgumentAndBody) {
  EXPECT_EQ(extract_braced_argument("\\title{a{b}c} tail", "\\title{"), "a{b}c");
  EXPECT_EQ(extract_braced_argument("\\title{}", "\\title{"), "");
  EXPECT_EQ(extract_braced_argument("\\title{\\{x}", "\\title{"), "\\{x");
  EXPECT_FALSE(extract_braced_argument("\\title{open", "\\title{"));
  EXPECT_FALSE(extract_braced_argument("nothing", "\\title{"));
  EXPECT_EQ(extract_document_body("pre\\begin{document}body\\end{document}post"), "body");
  EXPECT_EQ(extract_document_body("no markers"), "no markers");
  EXPECT_EQ(extract_document_body("x\\end{document}\\begin{document}b"), "b");
}

}  // namespace
}  // namespace papyrel::stories_db
