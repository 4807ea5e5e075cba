/*
 * Feeds LaTeX text straight to the rules for titles, word counts, reading time and braced
 * arguments, and compares the results with tables; no store is involved. The word count is checked
 * twice: against fixed numbers, and against a plain regular-expression version kept here, on
 * tricky, random and sample text. A disagreement between the two prints the text or the path of
 * the file that caused it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "stories_db/documents.h"
#include "stories_db/text_rules.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/regex.h"

namespace papyrel::stories_db {
namespace {

// The preamble must bring its own line end. The body gets a line break on both sides, so its first
// and last lines stand apart from the document markers.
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
  // 41 pairs give 82 characters in 246 bytes. Cut to 80 characters that is 240 bytes, the prefix
  // expected below; a cut by bytes would give another length.
  std::string eighty_one_cjk;
  for (int i = 0; i < 41; ++i) eighty_one_cjk += cjk_title;  // 82 characters
  // The cases follow the order of fallback: a usable \title anywhere, then a sectioning command,
  // then the first plain line, then "Untitled". An unclosed or empty candidate is passed over for
  // the next. A backslash escapes the character after it, so \} does not close the argument, while
  // in A\\} the second backslash is already used up and the brace does close it. A line holding
  // just {} is skipped, but {}\par is taken as the first line and cleans down to nothing, which
  // gives "Untitled" and not "Second line".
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
  // Each Han character is a word of its own, so two of them and "world" make 3. A full stop does
  // not join, so 3.14 is read as 3 and 14. In the escaped percent case the words are one, 50 and
  // two, since \% starts no comment.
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
    // The same body inside a full document must give the same count, which shows that the words of
    // the preamble are left out.
    EXPECT_EQ(count_words(doc("\\title{Ignored Preamble Words}\n", c.body)), c.words) << c.name << " (in document)";
  }
  EXPECT_EQ(count_words(kNewDocumentTemplate), 0u);
  EXPECT_EQ(count_words("\\begin{document}\nalpha beta"), 2u) << "body runs to the end without \\end{document}";
}

// The count written out as its eight patterns and the two counting patterns, each run through the
// regular-expression engine exactly as stated; the scanner must agree with it everywhere.
std::uint32_t reference_count(std::string_view text) {
  // Compiled once, as the function runs for hundreds of texts. The order of the table matters,
  // since each rule works on what the earlier ones left. Comments go first, so that a dollar sign
  // or brace inside one cannot pair with later text. Citations and environment markers go before
  // the general command rule, which removes a command's name but not its braces: \cite{key} would
  // otherwise leave "key" to be counted.
  static const std::vector<std::pair<utils::Regex, std::string>> rules = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"((?m)(^|[^\\])%[^\n]*)", "$1"},
        {R"(\\begin\{(?:equation\*?|align\*?|gather\*?|thebibliography)\}[\s\S]*?\\end\{(?:equation\*?|align\*?|gather\*?|thebibliography)\})",
         " "},
        {R"(\\\[[\s\S]*?\\\]|\$\$[\s\S]*?\$\$|\$[^$\n]*\$)", " "},
        {R"(\\(?:label|ref|eqref|cite|autocite|parencite|includegraphics|bibliography|bibliographystyle)\s*\{[^{}]*\})",
         " "},
        {R"(\\papyrelcite(?:\s*\{[^{}]*\}){3})", " "},
        {R"(\\(?:begin|end)\s*\{[^{}]*\})", " "},
        {R"(\\[A-Za-z@]+\*?(?:\[[^\]]*\])?)", ""},
        {R"([{}])", ""},
    };
    std::vector<std::pair<utils::Regex, std::string>> out;
    for (auto [pattern, replacement] : table) out.emplace_back(*utils::Regex::compile(pattern), replacement);
    return out;
  }();
  static const utils::Regex han = *utils::Regex::compile(R"(\p{Han})");
  // One joiner is allowed between two runs of letters or digits, so a-b is one word and a--b is
  // two.
  static const utils::Regex word = *utils::Regex::compile(R"([\p{L}\p{N}]+(?:['’_-][\p{L}\p{N}]+)*)");
  std::string s(extract_document_body(text));
  for (const auto& [re, replacement] : rules) {
    // The comment rule also matches the character before the percent sign, and group 1 puts it
    // back: a%b becomes a, not an empty string.
    if (replacement == "$1")
      s = re.replace_all(s, [](std::string_view subject, const utils::RegexMatch& m) { return std::string(m.group(subject, 1)); });
    else
      s = re.replace_all(s, replacement);
  }
  // Han characters are letters too, so they are counted and taken out before words are matched, or
  // they would count again. The space left in their place keeps neighbours apart: a, a Han
  // character and -b give 1 + 2 = 3, where plain removal would join a-b and give 2.
  const std::size_t hans = han.count_matches(s);
  s = han.replace_all(s, " ");
  return static_cast<std::uint32_t>(hans + word.count_matches(s));
}

TEST(TextRules, WordCountAgreesWithThePatternsOnTrickyAndRandomText) {
  std::vector<std::string> texts = {
      "%start\na%b\n\\%c%d\n%%e\nf\\\\%g", "x\r\n% c\r\ny",      "\\\\section{A} \\{b\\} \\@x\\y*[o{p}q] r",
      "\\cmd[unclosed a b", "\\begin\\ref{a}{x} y", "a--b a-'b a-b- -a ’a a’b",
      "\xE3\x80\x81\xE6\xBC\xA2" "a\xE5\xAD\x97-b",  "\xC2\xB2x \xD9\xA3 \xCE\xB1\xCE\xB2 \xE2\x85\xA0",
      "bad \xFF\xFE utf8 \xC3", "$a$ $$b$$ \\[c\\] $un\nclosed$ d", "\\begin{equation}x\\end{align*} y",
      "\\papyrelcite{a} {b}\n{c} z", "\\end {x} w \\begin{{y}} v",
  };
  // Whole commands are mixed with bare halves such as \begin, \[ and a lone brace, so that random
  // strings are full of unclosed, crossed and nested constructs.
  const char* tokens[] = {"a", "Zy", "7", " ", "\n", "%", "\\", "{", "}", "[", "]", "$", "$$", "-", "'", "_", "’", "*",
                          "@", "\\begin{equation}", "\\end{equation}", "\\[", "\\]", "\\cite{k}", "\\textbf",
                          "\\papyrelcite", "\xE6\xBC\xA2", "\xE3\x80\x81", "\xCE\xB1", "\r", "\t", "\\begin", "\\end"};
  // The seed is fixed and the values are reduced with %, not with a standard distribution, whose
  // results differ between libraries. The same texts therefore come up on every platform.
  std::mt19937 rng(20240601);
  for (int n = 0; n < 400; ++n) {
    std::string t;
    const int length = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i) t += tokens[rng() % std::size(tokens)];
    texts.push_back(t);
  }
  for (const std::string& t : texts) EXPECT_EQ(count_words(t), reference_count(t)) << t;

  const std::filesystem::path testdata = testing::testdata_dir();
  std::size_t real = 0;
  for (const char* dir : {"publisher-templates/src", "rvignettes-jss/src"}) {
    std::error_code ec;
    // With an error code, a missing directory gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(testdata / dir, ec)) {
      auto text = utils::read_file(entry.path());
      if (!text) continue;
      ++real;
      EXPECT_EQ(count_words(*text), reference_count(*text)) << entry.path();
    }
  }
  // Reached after the synthetic texts have been compared; a mismatch found there still fails the
  // test, as a skip does not hide earlier failures.
  if (real == 0) GTEST_SKIP() << "sample LaTeX sources not found under " << testdata << "; checked synthetic text only";
}

TEST(TextRules, ReadingTime) {
  // 200 words a minute, rounded up, so 201 words take 2. The largest count gives 21474836.475 and
  // so 21474837; adding 199 in 32 bits before dividing would wrap round to 198 and give 0.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 1}, {200, 1}, {201, 2}, {4294967295u, 21474837}};
  for (auto [words, minutes] : cases) EXPECT_EQ(reading_time_minutes(words), minutes) << words;
}

TEST(TextRules, JunkTitles) {
  // In the junk cases there is nothing at all, or a run of braces with perhaps a comment after it.
  // A space between the braces, or a comment with no brace before it, is not junk.
  const std::pair<const char*, bool> cases[] = {
      {"", true},          {"{}", true},   {"} % comment", true}, {"{}} %x", true}, {"{ } %x", false},
      {"   ", false},       {"%x", false},  {"Results", false},    {"{a}", false},
  };
  for (auto [text, junk] : cases) EXPECT_EQ(is_junk_title(text), junk) << '"' << text << '"';
}

// An empty argument gives an empty string, while an unclosed or absent one gives no value, so
// callers can tell them apart. Inner braces are counted in pairs, and escaped ones are not
// counted.
TEST(TextRules, BracedArgumentAndBody) {
  EXPECT_EQ(extract_braced_argument("\\title{a{b}c} tail", "\\title{"), "a{b}c");
  EXPECT_EQ(extract_braced_argument("\\title{}", "\\title{"), "");
  EXPECT_EQ(extract_braced_argument("\\title{\\{x}", "\\title{"), "\\{x");
  EXPECT_FALSE(extract_braced_argument("\\title{open", "\\title{"));
  EXPECT_FALSE(extract_braced_argument("nothing", "\\title{"));
  EXPECT_EQ(extract_document_body("pre\\begin{document}body\\end{document}post"), "body");
  EXPECT_EQ(extract_document_body("no markers"), "no markers");
  // The end marker is looked for after the begin marker, so an earlier one does not cut the body
  // short.
  EXPECT_EQ(extract_document_body("x\\end{document}\\begin{document}b"), "b");
}

}  // namespace
}  // namespace papyrel::stories_db
