#include "stories_db/text_rules.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::stories_db {

namespace {

constexpr std::string_view kBeginDocument = "\\begin{document}";
constexpr std::string_view kEndDocument = "\\end{document}";
constexpr std::size_t kMaxTitleChars = 80;

utils::Regex compile_or_die(std::string_view pattern) {
  auto compiled = utils::Regex::compile(pattern);
  // The patterns are fixed text of this file; a failure is a programming error caught by tests.
  if (!compiled) std::abort();
  return std::move(*compiled);
}

// The word count strips the body in eight passes, each replacing every match (left to right,
// without overlap) of one pattern:
//   1. (?m)(^|[^\\])%[^\n]*  by "$1"   comments, from an unescaped "%" to the end of its line
//   2. \\begin\{(?:equation\*?|align\*?|gather\*?|thebibliography)\}[\s\S]*?\\end\{(same)\}  by " "
//   3. \\\[[\s\S]*?\\\]|\$\$[\s\S]*?\$\$|\$[^$\n]*\$  by " "   displayed and inline maths
//   4. \\(?:label|ref|eqref|cite|autocite|parencite|includegraphics|bibliography|bibliographystyle)\s*\{[^{}]*\}  by " "
//   5. \\papyrelcite(?:\s*\{[^{}]*\}){3}  by " "
//   6. \\(?:begin|end)\s*\{[^{}]*\}  by " "
//   7. \\[A-Za-z@]+\*?(?:\[[^\]]*\])?  by ""   other command names with an optional [option]
//   8. [{}]  by ""
// then counts Han characters (\p{Han}, script extensions) and words
// ([\p{L}\p{N}]+(?:['’_-][\p{L}\p{N}]+)*) in what is left, Han characters counting as spaces
// there. Passes 2 to 6 run through the regular-expression engine; passes 1, 7 and 8 and the
// counting are hand-written scans with the same meaning, since they would otherwise try a match
// at every character of every listed document.
const std::vector<utils::Regex>& middle_strip_rules() {
  static const std::vector<utils::Regex> rules = [] {
    std::vector<utils::Regex> r;
    r.push_back(compile_or_die(
        R"(\\begin\{(?:equation\*?|align\*?|gather\*?|thebibliography)\}[\s\S]*?\\end\{(?:equation\*?|align\*?|gather\*?|thebibliography)\})"));
    r.push_back(compile_or_die(R"(\\\[[\s\S]*?\\\]|\$\$[\s\S]*?\$\$|\$[^$\n]*\$)"));
    r.push_back(compile_or_die(
        R"(\\(?:label|ref|eqref|cite|autocite|parencite|includegraphics|bibliography|bibliographystyle)\s*\{[^{}]*\})"));
    r.push_back(compile_or_die(R"(\\papyrelcite(?:\s*\{[^{}]*\}){3})"));
    r.push_back(compile_or_die(R"(\\(?:begin|end)\s*\{[^{}]*\})"));
    return r;
  }();
  return rules;
}

// Pass 1: a "%" starts a comment unless a backslash stands right before it; the comment runs to
// the line feed, which stays.
std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t q = text.find('%', pos);
    while (q != std::string_view::npos && q > 0 && text[q - 1] == '\\') q = text.find('%', q + 1);
    if (q == std::string_view::npos) break;
    out.append(text.substr(pos, q - pos));
    pos = text.find('\n', q);
    if (pos == std::string_view::npos) return out;
  }
  out.append(text.substr(pos));
  return out;
}

bool is_command_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@'; }

// Passes 7 and 8: command names (a backslash, letters or "@", an optional "*" and an optional
// "[...]" without "]" inside) and braces disappear; their braced arguments stay.
std::string strip_commands_and_braces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t special = i;
    while (special < text.size() && text[special] != '{' && text[special] != '}' && text[special] != '\\') ++special;
    out.append(text.substr(i, special - i));
    if (special == text.size()) break;
    i = special;
    if (text[i] != '\\') {
      ++i;  // a brace
    } else if (i + 1 < text.size() && is_command_letter(text[i + 1])) {
      std::size_t j = i + 1;
      while (j < text.size() && is_command_letter(text[j])) ++j;
      if (j < text.size() && text[j] == '*') ++j;
      if (j < text.size() && text[j] == '[') {
        const std::size_t close = text.find(']', j + 1);
        if (close != std::string_view::npos) j = close + 1;
      }
      i = j;
    } else {
      out.push_back('\\');
      ++i;
    }
  }
  return out;
}

bool is_han(char32_t c) { return c >= 0x80 && uscript_hasScript(static_cast<UChar32>(c), USCRIPT_HAN); }

enum class CharClass : unsigned char { Separator, Word, Joiner, Han };

CharClass classify_non_ascii(char32_t c) {
  if (c == 0x2019) return CharClass::Joiner;
  if (is_han(c)) return CharClass::Han;
  if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return CharClass::Word;
  return CharClass::Separator;
}

struct AsciiClasses {
  CharClass of[128];
  AsciiClasses() {
    for (int c = 0; c < 128; ++c) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      const bool joiner = c == '\'' || c == '_' || c == '-';
      of[c] = word ? CharClass::Word : joiner ? CharClass::Joiner : CharClass::Separator;
    }
  }
};

struct Counts {
  std::uint64_t han = 0;
  std::uint64_t words = 0;
};

// Han characters, and words: runs of letters and digits, where one joiner (' ’ _ -) between two
// runs joins them into one word. Han characters separate words. A three-state machine (outside a
// word, in a run, just after a joiner) gives the same count as the leftmost-longest scan of the
// word pattern; its transitions are a table, since the text switches class at nearly every byte.
Counts count_han_and_words(std::string_view text) {
  static const AsciiClasses ascii;
  // kNext[state][class] for the classes Separator, Word, Joiner, Han.
  static constexpr unsigned char kNext[3][4] = {{0, 1, 0, 0}, {0, 1, 2, 0}, {0, 1, 0, 0}};
  unsigned state = 0;
  Counts counts;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned k;
    if (byte < 0x80) {
      k = static_cast<unsigned>(ascii.of[byte]);
      ++i;
    } else {
      std::size_t next = i;
      k = static_cast<unsigned>(classify_non_ascii(utils::next_code_point_multibyte(text, next)));
      i = next;
    }
    counts.words += (state == 0) & (k == 1);
    counts.han += k == 3;
    state = kNext[state][k];
  }
  return counts;
}

// Trim, drop one trailing "\par", trim again; nothing when what is left is no usable title.
std::optional<std::string> clean_title_candidate(std::string_view candidate) {
  std::string title = utils::trim(candidate);
  if (title.ends_with("\\par")) title = utils::trim(std::string_view(title).substr(0, title.size() - 4));
  if (title.empty() || is_junk_title(title)) return std::nullopt;
  return utils::truncate_chars(title, kMaxTitleChars);
}

std::optional<std::string> accepted_argument(std::string_view text, std::string_view opening) {
  auto argument = extract_braced_argument(text, opening);
  if (!argument) return std::nullopt;
  return clean_title_candidate(*argument);
}

std::optional<std::string> earliest_section_title(std::string_view body) {
  static constexpr std::array<std::string_view, 8> kOpenings = {
      "\\section*{", "\\section{", "\\chapter*{", "\\chapter{",
      "\\subsection*{", "\\subsection{", "\\subsubsection*{", "\\subsubsection{"};
  std::optional<std::string> best;
  std::size_t best_pos = std::string_view::npos;
  for (std::string_view opening : kOpenings) {
    const std::size_t pos = body.find(opening);
    if (pos == std::string_view::npos || pos >= best_pos) continue;
    if (auto title = accepted_argument(body.substr(pos), opening)) {
      best = std::move(title);
      best_pos = pos;
    }
  }
  return best;
}

std::optional<std::string> first_plain_line_title(std::string_view body) {
  for (std::string_view raw : utils::split_lines(body)) {
    const std::string line = utils::trim(raw);
    if (line.empty() || line.front() == '%' || line.front() == '\\' || is_junk_title(line)) continue;
    return clean_title_candidate(line);
  }
  return std::nullopt;
}

}  // namespace

std::string_view extract_document_body(std::string_view text) {
  std::size_t start = 0;
  if (auto begin = text.find(kBeginDocument); begin != std::string_view::npos) start = begin + kBeginDocument.size();
  std::size_t end = text.find(kEndDocument, start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

std::optional<std::string_view> extract_braced_argument(std::string_view text, std::string_view opening) {
  std::size_t occurrence = text.find(opening);
  while (occurrence != std::string_view::npos) {
    const std::size_t arg_start = occurrence + opening.size();
    int depth = 1;
    for (std::size_t i = arg_start; i < text.size(); ++i) {
      const char c = text[i];
      if (c != '{' && c != '}') continue;
      std::size_t backslashes = 0;
      while (i - backslashes > arg_start && text[i - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 1) continue;
      if (c == '{') {
        ++depth;
      } else if (depth == 1) {
        return text.substr(arg_start, i - arg_start);
      } else {
        --depth;
      }
    }
    occurrence = text.find(opening, occurrence + 1);
  }
  return std::nullopt;
}

bool is_junk_title(std::string_view text) {
  if (text.empty()) return true;
  const std::string head = utils::trim(text.substr(0, text.find('%')));
  if (head.empty()) return false;
  return head.find_first_not_of("{}") == std::string::npos;
}

std::string extract_latex_title(std::string_view text) {
  const std::string_view preamble = text.substr(0, text.find(kBeginDocument));
  if (auto title = accepted_argument(preamble, "\\title{")) return *title;
  if (auto title = accepted_argument(text, "\\title{")) return *title;
  const std::string_view body = extract_document_body(text);
  if (auto title = earliest_section_title(body)) return *title;
  if (auto title = first_plain_line_title(body)) return *title;
  return "Untitled";
}

std::uint32_t count_words(std::string_view text) {
  std::string stripped = strip_comments(extract_document_body(text));
  for (const utils::Regex& rule : middle_strip_rules()) stripped = rule.replace_all(stripped, " ");
  stripped = strip_commands_and_braces(stripped);
  const Counts counts = count_han_and_words(stripped);
  const std::uint64_t total = counts.han + counts.words;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t reading_time_minutes(std::uint32_t word_count) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(word_count) + 199) / 200);
}

}  // namespace papyrel::stories_db
