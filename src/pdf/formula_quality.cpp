/*
 * Decides whether a piece of LaTeX is usable as a formula by cheap tests on its text: size limits,
 * noise patterns and a minimum of math markup. check_formula_latex_quality trims the input once
 * and hands views of that string to the other tests. It stops at the first hit, so the order of
 * its lines decides which message a text with several defects gets. Nothing is kept between calls
 * except the compiled regexes, which are function statics built on first use.
 */
#include "pdf/formula_quality.h"

#include <stdexcept>
#include <vector>

#include "utils/regex.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// Counts matches that don't overlap, as the search resumes behind each match: three backslashes in
// a row hold one line break, not two. The needle must not be empty, or the search would never
// advance.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using utils::contains;

// The words of a text: the runs between white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t at = i;
    // next_code_point moves i on, so `at` keeps the start of this code point: the end of the word
    // before it or the first byte of a new one.
    const char32_t c = utils::next_code_point(text, i);
    if (utils::is_unicode_whitespace(c)) {
      if (in_word) words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  // A text that doesn't end in white space leaves its last word open.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

utils::Regex fixed_regex(const char* pattern) {
  // Patterns are constants: a failure to build one is a programming error.
  auto r = utils::Regex::compile(pattern);
  if (!r) throw std::logic_error(r.error());
  return std::move(*r);
}

const utils::Regex& text_command_regex() {
  // Group 1 is the content of the braces. It may hold no braces itself, so a command with a nested
  // group such as \mathrm{a_{b}} does not match.
  static const utils::Regex r = fixed_regex(R"(\\(?:mathrm|mathbf|text|operatorname)\s?\*?\s*\{([^{}]*)\})");
  return r;
}

// Compares neighbouring bytes, not characters: sixteen dots are a run, while a repeated two-byte
// letter is not, because its bytes alternate.
bool has_repeated_bytes(std::string_view t, std::size_t run) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    length = (i > 0 && t[i] == t[i - 1]) ? length + 1 : 1;
    if (length >= run) return true;
  }
  return false;
}

// At most three bytes of ASCII letters, digits, "." and "=": "x1=" counts, while "a+b" and
// anything opening with a backslash do not.
bool is_short_plain_token(std::string_view w) {
  if (w.empty() || w.front() == '\\' || w.size() > 3) return false;
  for (char c : w) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Counts the text commands whose content falls into two or more words of one or two characters
// each. One such command is tolerated, since \text{if x} looks the same; two reject the text.
bool has_fragmented_text_tokens(std::string_view t) {
  std::size_t fragmented = 0;
  for (const auto& m : text_command_regex().find_all(t)) {
    // The words below are views into this string, so it has to outlive them.
    const std::string content = utils::trim(m.group(t, 1));
    const auto words = words_of(content);
    if (words.size() < 2) continue;
    bool all_short = true;
    for (auto w : words) all_short = all_short && utils::count_code_points(w) < 3;
    if (all_short) ++fragmented;
  }
  return fragmented >= 2;
}

bool has_repeated_ligature_noise(std::string_view t) {
  const std::string lower = utils::ascii_lower(t);
  return count_occurrences(lower, "ffi") >= 4 || contains(lower, "ffiffiffi");
}

// Looks at the first line break only: fewer than 3 characters before it and at least 24 after it,
// both trimmed. A text that opens with the line break counts too, with 0 characters before it.
bool starts_with_detached_fragment(std::string_view t) {
  const std::size_t at = t.find("\\\\");
  if (at == std::string_view::npos) return false;
  return utils::count_code_points(utils::trim(t.substr(0, at))) < 3 &&
         utils::count_code_points(utils::trim(t.substr(at + 2))) >= 24;
}

// Some marks and patterns decide alone, wherever they occur. The two counting tests are weaker
// evidence, so two or more "_{" switch both of them off.
bool looks_like_flattened_text_layer(std::string_view t) {
  static const utils::Regex nh_assign = fixed_regex(R"((?i)\bNh\d+=)");
  static const utils::Regex eex = fixed_regex(R"((?i)\bEex\d\b)");
  static const utils::Regex epol = fixed_regex(R"((?i)\bEpol\.?/)");
  static const utils::Regex short_assign = fixed_regex(R"(\b[A-Za-z]{1,2}\d+=)");
  static const utils::Regex nh = fixed_regex(R"(\bNh\d\b)");
  if (contains(t, "@") || contains(t, " ./ ")) return true;
  if (nh_assign.is_match(t) || eex.is_match(t) || epol.is_match(t)) return true;
  const std::size_t subscripts = count_occurrences(t, "_{");
  std::size_t short_tokens = 0;
  std::size_t start = 0;
  while (true) {
    // Words end only at white space, so a line break written without spaces would hide its
    // neighbours: "a\\b" is one word that is no short token, but split here it gives the two
    // tokens "a" and "b".
    const std::size_t at = t.find("\\\\", start);
    const std::string_view part = t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    for (auto w : words_of(part)) short_tokens += is_short_plain_token(w) ? 1 : 0;
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  if (short_tokens >= 8 && subscripts < 2) return true;
  if (short_assign.is_match(t) || nh.is_match(t)) return true;
  std::size_t plain_words = 0;
  // Here the whole text is split at white space only, and operators such as "+" count as plain
  // words. words_of gives no empty word, so front() has a character to read.
  for (auto w : words_of(t)) plain_words += w.front() != '\\' ? 1 : 0;
  return plain_words >= 12 && !contains(t, "\\frac") && !contains(t, "\\begin") && subscripts < 2;
}

bool contains_prose_or_citation(std::string_view t) {
  const std::string lower = utils::ascii_lower(t);
  // The text has been lowered, so these entries must be lower case to match.
  for (const char* s : {"nature materials", "doi:", "articles", "gelatine", "j-aggregate"})
    if (contains(lower, s)) return true;
  return false;
}

std::size_t math_structure_score(std::string_view t) {
  // The third term also counts both backslashes of a line break, which therefore adds 2 + 2 = 4 in
  // all.
  return count_occurrences(t, "_{") + count_occurrences(t, "^{") + count_occurrences(t, "\\") +
         2 * count_occurrences(t, "\\\\");
}

std::optional<std::string> check_formula_latex_quality(std::string_view latex) {
  // t views this string, so it must stay alive until the last test has run.
  const std::string trimmed = utils::trim(latex);
  const std::string_view t = trimmed;
  if (t.size() < 2) return "formula LaTeX empty";
  if (t.size() > 4096) return "formula LaTeX implausibly long";
  if (contains(t, "[][]")) return "formula LaTeX contains unknown placeholder tokens";
  if (t.size() >= 16 && has_repeated_bytes(t, 16)) return "formula LaTeX contains repeated-token garbage";
  const std::size_t tildes = count_occurrences(t, "~");
  // Six tildes reject any text. Three to five reject it when there are fewer than 20 bytes per
  // tilde: with three, 59 bytes fail and 60 pass.
  if (tildes > 5 || (tildes >= 3 && t.size() < 20 * tildes))
    return "formula LaTeX contains excessive tilde-separated noise";
  if (has_fragmented_text_tokens(t)) return "formula LaTeX contains fragmented text-token noise";
  if (has_repeated_ligature_noise(t)) return "formula LaTeX contains repeated ligature decode noise";
  if (starts_with_detached_fragment(t)) return "formula LaTeX starts with a detached text-layer fragment";
  if (looks_like_flattened_text_layer(t)) return "formula LaTeX looks like flattened text-layer garbage";
  if (contains_prose_or_citation(t)) return "formula LaTeX contains prose or citation text";
  // Two points are needed: "x^{2}" scores 1 and fails, "x_{i}^{2}" scores 2 and passes.
  if (math_structure_score(t) < 2) return "formula LaTeX lacks math structure";
  return std::nullopt;
}

}  // namespace papyrel::pdf
