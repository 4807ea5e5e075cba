/*
 * Builds LaTeX sources whose printed words are known, sets them with pdflatex and counts how a
 * text read back from the PDF differs from those words. known_words_page and letters_page return
 * source and expected words side by side, so the two strings have to be changed together. The
 * counting functions take plain text, run no program and keep no state; the word comparison splits
 * both sides with word_counts, so the same trimming applies to source and result.
 */
#include "support/latex_pages.h"

#include <chrono>
#include <fstream>
#include <map>
#include <vector>

#include <unicode/uchar.h>

#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::testing {

namespace fs = std::filesystem;

namespace {

// Runs in `dir` so that the relative file name is found and the PDF and log land beside the
// source. Batch mode, halt-on-error and an empty stdin make a faulty source end the run with a
// failure instead of waiting at a prompt.
bool run_pdflatex(const fs::path& dir, const std::string& tex_name) {
  utils::ProcessOptions options;
  options.working_dir = dir;
  options.stdin_from_dev_null = true;
  options.timeout = std::chrono::minutes(2);
  auto run = utils::run_process({"pdflatex", "-interaction=batchmode", "-halt-on-error", "-no-shell-escape", tex_name},
                                options);
  return run && run->success();
}

// The sentences of the known-words page, as LaTeX source and as the words they show.
struct Sentence {
  const char* latex;
  const char* words;
};

// None of these sentences uses a LaTeX command, so both fields of an entry are equal. An entry
// with a command would have to spell the printed result in `words`.
constexpr Sentence kSentences[] = {
    {"The well-known estimator is a state-of-the-art method that is model-based and data-driven.",
     "The well-known estimator is a state-of-the-art method that is model-based and data-driven."},
    {"We use pre- and post-processing with fixed- or random-effects models of first- and second-order terms.",
     "We use pre- and post-processing with fixed- or random-effects models of first- and second-order terms."},
    {"Heteroscedasticity and autocorrelation make the computationally straightforward implementation "
     "approximately unbiased.",
     "Heteroscedasticity and autocorrelation make the computationally straightforward implementation "
     "approximately unbiased."},
    {"A large-scale, real-time, two-sided test of long-term, high-dimensional interactions follows from "
     "the likelihood.",
     "A large-scale, real-time, two-sided test of long-term, high-dimensional interactions follows from "
     "the likelihood."},
    {"Cross-validation of semi-supervised and non-parametric characterizations improves interpretability "
     "considerably.",
     "Cross-validation of semi-supervised and non-parametric characterizations improves interpretability "
     "considerably."},
    {"The distributional generalization of the bootstrap is a well-established, time-consuming procedure "
     "for small- to medium-sized samples.",
     "The distributional generalization of the bootstrap is a well-established, time-consuming procedure "
     "for small- to medium-sized samples."},
    {"Maximum-likelihood and least-squares estimates coincide under homoscedastic, normally distributed "
     "disturbances.",
     "Maximum-likelihood and least-squares estimates coincide under homoscedastic, normally distributed "
     "disturbances."},
    {"Simulation-based inference uses user-defined, tree-structured, multi-level parameterizations of "
     "the posterior distribution.",
     "Simulation-based inference uses user-defined, tree-structured, multi-level parameterizations of "
     "the posterior distribution."},
};

constexpr double kColumnWidths[] = {1.55, 1.8, 2.05, 2.35, 2.7};

bool is_ascii_letter_or_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The words of a text: pieces between white space, without the punctuation that closes or opens
// them (a closing hyphen stays: it is the first half of a suspended compound), three characters or
// more.
std::map<std::string, std::size_t> word_counts(std::string_view text) {
  std::map<std::string, std::size_t> counts;
  std::size_t i = 0;
  std::string word;
  // Trims the collected piece and counts it. Bytes from 0x80 up stop the trimming at both ends, so
  // accented letters survive, and so do typographic quotes. "(pre-" is counted as "pre-",
  // "disturbances." as "disturbances".
  auto flush = [&] {
    std::size_t start = 0;
    while (start < word.size() && !is_ascii_letter_or_digit(static_cast<unsigned char>(word[start])) &&
           static_cast<unsigned char>(word[start]) < 0x80)
      ++start;
    std::size_t end = word.size();
    while (end > start && static_cast<unsigned char>(word[end - 1]) < 0x80 &&
           !is_ascii_letter_or_digit(static_cast<unsigned char>(word[end - 1])) && word[end - 1] != '-')
      --end;
    const std::string core = word.substr(start, end - start);
    // Length is in code points, not bytes: two accented letters take four bytes in UTF-8 and are
    // still too short to count.
    if (utils::count_code_points(core) >= 3) ++counts[core];
    word.clear();
  };
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = utils::next_code_point(text, i);
    if (utils::is_unicode_whitespace(c)) {
      flush();
    } else {
      word.append(text.substr(at, i - at));
    }
  }
  flush();
  return counts;
}

bool is_spacing_accent(char32_t c);

// A letter; the spacing circumflex and caron, which Unicode files as modifier letters, are accents.
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0 && !is_spacing_accent(c); }

bool is_spacing_accent(char32_t c) {
  switch (c) {
    case U'\u00A8': case U'\u00B4': case U'\u02C6': case U'\u02DC': case U'\u00B8': case U'\u02DA':
    case U'\u02DD': case U'\u02C7': case U'\u02D8': case U'\u00AF': case U'\u02D9':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool have_pdflatex() {
  utils::ProcessOptions options;
  options.stdin_from_dev_null = true;
  options.timeout = std::chrono::minutes(1);
  auto run = utils::run_process({"pdflatex", "--version"}, options);
  return run && run->success();
}

std::optional<fs::path> set_with_pdflatex(const fs::path& dir, std::string_view latex, std::string_view name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string tex_name = std::string(name) + ".tex";
  {
    // The inner block closes the file, which puts the buffered source on disk before pdflatex
    // opens it.
    std::ofstream out(dir / tex_name, std::ios::binary);
    out << latex;
    if (!out) return std::nullopt;
  }
  if (!run_pdflatex(dir, tex_name)) return std::nullopt;
  const fs::path pdf = dir / (std::string(name) + ".pdf");
  // A successful exit is not enough: a document without pages ends well and yields no PDF.
  if (!fs::exists(pdf)) return std::nullopt;
  return pdf;
}

KnownWordsPage known_words_page() {
  KnownWordsPage page;
  page.latex =
      "\\documentclass[10pt]{article}\n"
      "\\usepackage[paperwidth=6in,paperheight=11in,margin=0.5in]{geometry}\n"
      "\\pagestyle{empty}\\setlength{\\parindent}{0pt}\\tolerance=2000\\emergencystretch=1em\n"
      "\\begin{document}\n";
  std::string text;
  for (const auto& s : kSentences) {
    if (!text.empty()) text.push_back(' ');
    text += s.latex;
  }
  // The same eight sentences are set once per width, and `words` gets one copy per box, so the
  // expected count of a word is five times its count in the sentences, plus the last paragraph's.
  for (double width : kColumnWidths) {
    page.latex += "\\parbox{" + std::to_string(width) + "in}{" + text + "}\\par\\medskip\n";
    if (!page.words.empty()) page.words.push_back(' ');
    std::string words;
    for (const auto& s : kSentences) {
      if (!words.empty()) words.push_back(' ');
      words += s.words;
    }
    page.words += words;
  }
  // A paragraph whose lines are stretched to the full measure around few words: their word gaps
  // run to the width of a column gap.
  page.latex +=
      "\\parbox{4in}{\\spaceskip=.33em plus 20em The well-known estimator is a\\linebreak state-of-the-art method "
      "that\\linebreak works for model-based and\\linebreak data-driven designs alike.}\\par\n\\end{document}\n";
  // Must follow the paragraph above word for word; its forced line breaks count as spaces here,
  // and the leading space parts it from the last box's words.
  page.words += " The well-known estimator is a state-of-the-art method that works for model-based and data-driven designs alike.";
  return page;
}

LettersPage letters_page(LigatureMapping ligatures) {
  std::string mapping;
  const char* const names[] = {"ff", "fi", "fl", "ffi", "ffl"};
  // The glyph mappings go into the preamble, one line per ligature, such as
  // \pdfglyphtounicode{ff}{0020} for a space. as_set adds nothing; no_text_mapping turns off the
  // writing of ToUnicode maps for the file.
  switch (ligatures) {
    case LigatureMapping::as_set: break;
    case LigatureMapping::to_space:
      for (const char* name : names) mapping += std::string("\\pdfglyphtounicode{") + name + "}{0020}\n";
      break;
    case LigatureMapping::to_replacement_character:
      for (const char* name : names) mapping += std::string("\\pdfglyphtounicode{") + name + "}{FFFD}\n";
      break;
    case LigatureMapping::no_text_mapping: mapping = "\\pdfgentounicode=0\n"; break;
  }
  LettersPage page;
  page.latex = "\\documentclass{article}\n" + mapping +
               "\\begin{document}\n"
               "\\title{Differential Effects in the {\\OE}uvre of C{\\ae}sar}\n"
               "\\author{{\\L}ukasz Nowak \\and Bj{\\o}rn {\\AE}sir}\n\\date{}\n\\maketitle\n"
               "The c{\\oe}ur of {\\AE}sop's office staff baffled the waffle shop with an affine flow of "
               "fluffy rifles. {\\L}ukasz wrote from Wroc{\\l}aw, far from the {\\O}resund, where Stra{\\ss}e "
               "and s{\\o}ster are words.\n"
               "\\end{document}\n";
  page.title = "Differential Effects in the \u0152uvre of C\u00E6sar";
  // The printed form, not the source form: the straight apostrophe of the source prints as U+2019,
  // and {\ss} as U+00DF.
  page.words = page.title +
               " \u0141ukasz Nowak Bj\u00F8rn \u00C6sir The c\u0153ur of \u00C6sop\u2019s office staff baffled the "
               "waffle shop with an affine flow of fluffy rifles. \u0141ukasz wrote from Wroc\u0142aw, far from the "
               "\u00D8resund, where Stra\u00DFe and s\u00F8ster are words.";
  return page;
}

std::size_t count_line_end_hyphens(std::string_view raw_text) {
  const auto lines = utils::split_lines(raw_text);
  std::size_t count = 0;
  // The last line has no follower, so it is left out; writing k + 1 < size also keeps an empty
  // list from wrapping below zero.
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const std::string line = utils::trim(lines[k]);
    const std::string next = utils::trim(lines[k + 1]);
    if (line.size() < 2 || line.back() != '-' || next.empty()) continue;
    // `i` starts at the hyphen and ends up on the second byte of a multi-byte character before it,
    // and `before` on its first byte. For "é-" (C3 A9 2D) `i` goes from 2 to 1 and `before` is 0;
    // for "ab-" `i` stays 2 and `before` is 1.
    std::size_t i = line.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(line[i - 1]) & 0xC0) == 0x80) --i;
    std::size_t before = i > 0 ? i - 1 : 0;
    while (before > 0 && (static_cast<unsigned char>(line[before]) & 0xC0) == 0x80) --before;
    std::size_t j = 0;
    if (is_letter(utils::next_code_point(line, before)) && is_letter(utils::next_code_point(next, j))) ++count;
  }
  return count;
}

std::vector<std::string> missing_source_word_list(std::string_view source, std::string_view text) {
  const auto want = word_counts(source);
  const auto have = word_counts(text);
  std::vector<std::string> missing;
  // Surplus words in `text` are ignored. A word wanted 6 times and found 4 times is listed twice;
  // found more often than wanted, the inner loop does not run. The map's order makes the list
  // sorted by bytes.
  for (const auto& [word, count] : want) {
    const auto it = have.find(word);
    const std::size_t found = it == have.end() ? 0 : it->second;
    for (std::size_t k = found; k < count; ++k) missing.push_back(word);
  }
  return missing;
}

std::size_t missing_source_words(std::string_view source, std::string_view text) {
  return missing_source_word_list(source, text).size();
}

std::size_t count_accent_breaks(std::string_view text) {
  std::vector<char32_t> chars;
  std::size_t i = 0;
  while (i < text.size()) chars.push_back(utils::next_code_point(text, i));
  std::size_t breaks = 0;
  // `b` ends just past the base letter: for "C", U+030C, U+00B4 at k = 2 it moves from 2 to 1, and
  // chars[0], the C, is the neighbour tested.
  for (std::size_t k = 0; k < chars.size(); ++k) {
    // A letter with combining marks after it counts as the letter ("C" U+030C is "Č").
    std::size_t b = k;
    while (b > 0 && u_charType(static_cast<UChar32>(chars[b - 1])) == U_NON_SPACING_MARK) --b;
    const bool before = b > 0 && is_letter(chars[b - 1]);
    const bool after = k + 1 < chars.size() && is_letter(chars[k + 1]);
    // A spacing accent needs a letter on one side, a backquote on both, so an opening quote before
    // a word is not counted. An accent between two letters counts once.
    if (is_spacing_accent(chars[k]) ? (before || after) : chars[k] == U'`' && before && after) ++breaks;
  }
  return breaks;
}

}  // namespace papyrel::testing
