/*
 * Sorts a single line of text by length limits, fixed English and Chinese phrases, and counts of
 * words, letters and digits. The checks keep no state, and most stand alone; only the statement
 * check builds on the prose check, which in turn asks the citation one. English phrases are
 * compared with an ASCII-uppercased copy of the line, so a phrase added to those lists must be in
 * capitals. Sizes taken from the trimmed text are UTF-8 bytes, so a Chinese character usually
 * counts as three.
 */
#include "metadata/title_shape.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "metadata/text_terms.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;
using utils::next_code_point;

bool starts_with_citation_connector(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 8) return false;
  std::size_t k = 0;
  while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
  // A number alone, or no number at all, is no citation; this also keeps `t[k]` below in range.
  if (k == 0 || k == t.size()) return false;
  auto next = static_cast<unsigned char>(t[k]);
  // 0xE2 is the first UTF-8 byte of the en dash and other general punctuation, so "12– However,
  // ..." passes like "12- However, ...".
  if (next != '-' && next != 0xE2) return false;
  std::string u = ascii_upper(t);
  return contains_any(u, {" GENERALLY,", " CURRENTLY,", " HOWEVER,", " THEREFORE,", " THUS,"});
}

bool is_prose_sentence(std::string_view line) {
  std::string_view t = trim_view(line);
  const std::size_t n = t.size();
  // Length alone decides outside 20 to 220 bytes, so the phrase tests below see only lines within
  // that range.
  if (n > 220) return true;
  if (n < 20) return false;
  if (count_basic_cjk(t) >= 10) {
    if (contains_any(t, {"。", ". ", "被作为"}) || starts_with_any(t, {"本文", "本研究", "实验结果", "随着", "然而", "目前"}))
      return true;
  }
  std::string big_n = ascii_upper(join_words(t));
  // A numbered remark ("(1) It should be noted ...").
  if (t.size() >= 2 && t[0] == '(' && t[1] >= '0' && t[1] <= '9' && contains(big_n, " SHOULD BE NOTED")) return true;
  // A sentence that opens with a citation connector ("12- However, ...").
  if (starts_with_citation_connector(t)) return true;
  // The openings of an abstract's or introduction's sentences ("In this paper", "Here we", "We
  // present", "However,"), which no title uses.
  if (starts_with_any(big_n, {"GENERALLY,", "FOR EXAMPLE,", "IN THIS ", "HEREIN", "HERE WE", "HERE,", "FIRST,",
                              "RECENTLY,", "HOWEVER,", "THIS PAPER", "THIS WORK", "WE REPORT", "WE PRESENT",
                              "WE DEMONSTRATE", "EXPERIMENTAL RESULTS"}) ||
      t.starts_with("实验结果"))
    return true;
  // Two sentences in a long line.
  if (n >= 101 && count_occurrences(t, ". ") + count_occurrences(t, ".\n") >= 2) return true;
  // A long line with a report's verb ("have", "was", "we report").
  if (count_words(t) <= 15) return false;
  // The added spaces let a verb match as a whole word at either end of the line too, while " HAS "
  // stays out of "PHASE".
  std::string m = " " + big_n + " ";
  return contains_any(m, {" HAVE ", " HAS ", " WERE ", " WAS ", " ATTRACTED ", " WE REPORT", " IN THIS WORK",
                          " IN THIS PAPER", " DUE TO THEIR ", " HAVE ATTRACTED "});
}

bool is_statement_fragment(std::string_view line) {
  if (is_prose_sentence(line)) return true;
  LineView l(line);
  if (l.n < 15 || l.n > 200) return false;
  char32_t c = first_char(l.t);
  const bool digit = is_ascii_digit(c);
  // A numbered statement ("3 as the ...", "2+ as optimal ...").
  if (digit && contains(l.u, " AS THE ")) return true;
  if (digit && contains(l.u, " AS ") && contains(l.u, " OPTIMAL ")) return true;
  if (digit && contains(first_chars(l.t, 4), "+") && contains(l.u, " AS ")) return true;
  // A phrase cut off before its object ("... based on").
  if (l.n < 80 && l.u.ends_with(" BASED ON")) return true;
  return false;
}

bool ends_with_connector_word(std::string_view line) {
  LineView l(line);
  if (l.n < 3) return false;
  // The leading space asks for a whole word: "synthesis and" matches, "operand" does not.
  return ends_with_any(l.u, {" AND", " OR", " OF", " IN", " TO", " FOR", " THE"});
}

bool is_heading_phrase_line(std::string_view line) {
  LineView l(line);
  if (l.n < 12 || l.n > 90) return false;
  return starts_with_any(l.u, {"EVIDENCE OF ", "ENHANCING ", "BASED ON ", "RESULTS ", "DISCUSSION ", "CONCLUSION ",
                               "INTRODUCTION "}) &&
         count_words(l.t) < 9;
}

bool is_parenthetical_line(std::string_view line) {
  std::string_view t = trim_view(line);
  const std::size_t n = t.size();
  if (n < 8 || n > 80 || !t.ends_with(')')) return false;
  if (t.starts_with('(')) return true;
  const std::size_t w = count_words(t);
  // A short single word before the first comma, as in "Ni, Co (this work)": four words, with "Ni"
  // before the comma.
  if (contains(t, ",") && w <= 8) {
    std::string_view before = trim_view(t.substr(0, t.find(',')));
    if (before.size() <= 12 && all_chars(before, is_word_char)) return true;
  }
  if (is_lower_letter_alpha(first_char(t)) && w < 9) return true;
  return false;
}

bool is_section_heading_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty() || t.size() > 64) return false;
  std::string u = ascii_upper(t);
  std::size_t k = 0;
  while (k < u.size() && ((u[k] >= '0' && u[k] <= '9') || u[k] == ' ' || u[k] == ')' || u[k] == '-' ||
                          u[k] == '.' || u[k] == ':'))
    ++k;
  // Only leading numbering is dropped and the rest must match in full: "2.1 Results" leaves
  // "RESULTS" and passes, "Results of the survey" does not.
  std::string_view r = std::string_view(u).substr(k);
  return equals_any(r, {"引言", "绪论", "结果", "讨论", "结论", "方法", "致谢", "RESULTS", "METHODS", "DISCUSSION",
                        "CONCLUSION", "REFERENCES", "CONCLUSIONS", "INTRODUCTION", "EXPERIMENTAL", "研究背景",
                        "研究方法", "参考文献", "ACKNOWLEDGMENTS", "结果与讨论", "ACKNOWLEDGEMENTS",
                        "EXPERIMENTAL SECTION", "RESULTS AND DISCUSSION"});
}

bool is_formula_fragment_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty()) return true;
  // Only ASCII letters are counted; letters of other scripts add nothing to the limit of seven.
  std::size_t letters = 0;
  std::size_t digits = 0;
  for (char c : t) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++letters;
    if (c >= '0' && c <= '9') ++digits;
  }
  if (letters >= 7) return false;
  if (count_words(t) > 8 || char_count(t) > 47) return false;
  // "x2 + y2 = 1" ends here, with two letters and three digits.
  if (digits >= 1) return true;
  if (contains_any(t, {"×", "+", "="})) return true;
  // The Unicode block of mathematical letters and digits, which the ASCII counts above pass over.
  if (any_char(t, [](char32_t c) { return c >= 0x1D400 && c <= 0x1D7FF; })) return true;
  // "f(x)" has two letters and passes; "sin(x)" has four and does not.
  if (contains(t, "(")) return letters < 4 && contains(t, ")");
  return false;
}

bool is_upper_letter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // No code point from 0x80 to 0xA9 is a letter, so the ICU look-ups are skipped there. "É"
  // passes, while the title-case "ǅ" fails because it lacks the uppercase property.
  return c > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) &&
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

}  // namespace papyrel::metadata
