#include "stories_db/text_rules.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::stories_db {

namespace {

constexpr std::string_view kBeginDocument = "\\begin{document}";
constexpr std::string_view kEndDocument = "\\end{document}";
constexpr std::size_t kMaxTitleChars = 80;

struct StripRule {
  utils::Regex pattern;
  std::string replacement;  // "$1" stands for the first group
};

utils::Regex compile_or_die(std::string_view pattern) {
  auto compiled = utils::Regex::compile(pattern);
  // The patterns are fixed text of this file; a failure is a programming error caught by tests.
  if (!compiled) std::abort();
  return std::move(*compiled);
}

const std::vector<StripRule>& stats_strip_rules() {
  static const std::vector<StripRule> rules = [] {
    std::vector<StripRule> r;
    r.push_back({compile_or_die(R"((?m)(^|[^\\])%[^\n]*)"), "$1"});
    r.push_back({compile_or_die(
                     R"(\\begin\{(?:equation\*?|align\*?|gather\*?|thebibliography)\}[\s\S]*?\\end\{(?:equation\*?|align\*?|gather\*?|thebibliography)\})"),
                 " "});
    r.push_back({compile_or_die(R"(\\\[[\s\S]*?\\\]|\$\$[\s\S]*?\$\$|\$[^$\n]*\$)"), " "});
    r.push_back({compile_or_die(
                     R"(\\(?:label|ref|eqref|cite|autocite|parencite|includegraphics|bibliography|bibliographystyle)\s*\{[^{}]*\})"),
                 " "});
    r.push_back({compile_or_die(R"(\\papyrelcite(?:\s*\{[^{}]*\}){3})"), " "});
    r.push_back({compile_or_die(R"(\\(?:begin|end)\s*\{[^{}]*\})"), " "});
    r.push_back({compile_or_die(R"(\\[A-Za-z@]+\*?(?:\[[^\]]*\])?)"), ""});
    r.push_back({compile_or_die(R"([{}])"), ""});
    return r;
  }();
  return rules;
}

const utils::Regex& han_pattern() {
  static const utils::Regex re = compile_or_die(R"(\p{Han})");
  return re;
}

const utils::Regex& word_pattern() {
  static const utils::Regex re = compile_or_die(R"([\p{L}\p{N}]+(?:['’_-][\p{L}\p{N}]+)*)");
  return re;
}

std::string apply_rule(const StripRule& rule, std::string_view text) {
  if (rule.replacement != "$1") return rule.pattern.replace_all(text, rule.replacement);
  return rule.pattern.replace_all(
      text, [](std::string_view subject, const utils::RegexMatch& m) { return std::string(m.group(subject, 1)); });
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Trim, drop one trailing "\par", trim again; nothing when what is left is no usable title.
std::optional<std::string> clean_title_candidate(std::string_view candidate) {
  std::string title = utils::trim(candidate);
  if (ends_with(title, "\\par")) title = utils::trim(std::string_view(title).substr(0, title.size() - 4));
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
  std::string stripped(extract_document_body(text));
  for (const StripRule& rule : stats_strip_rules()) stripped = apply_rule(rule, stripped);
  const std::uint64_t han = han_pattern().count_matches(stripped);
  if (han > 0) stripped = han_pattern().replace_all(stripped, " ");
  const std::uint64_t total = han + word_pattern().count_matches(stripped);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t reading_time_minutes(std::uint32_t word_count) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(word_count) + 199) / 200);
}

}  // namespace papyrel::stories_db
