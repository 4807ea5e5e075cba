#include "metadata/header_meta.h"

#include <map>

#include "metadata/heuristics.h"
#include "metadata/text_terms.h"
#include "metadata/title.h"
#include "utils/regex.h"

namespace papyrel::metadata {

namespace {

constexpr std::size_t kMaxHeaderBytes = 520;

std::string rebuild(const std::vector<std::string_view>& lines, std::size_t skip) {
  std::string out;
  bool first = true;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k == skip) continue;
    if (!first) out.push_back('\n');
    out.append(lines[k]);
    first = false;
  }
  return out;
}

std::string remove_line_matching(std::string_view page, std::string_view key, bool leading) {
  auto lines = split_lines(page);
  std::size_t target = lines.size();
  if (leading) {
    for (std::size_t k = 0; k < lines.size(); ++k)
      if (!trim_view(lines[k]).empty()) {
        target = k;
        break;
      }
  } else {
    for (std::size_t k = lines.size(); k-- > 0;)
      if (!trim_view(lines[k]).empty()) {
        target = k;
        break;
      }
  }
  if (target < lines.size()) {
    std::string_view t = trim_view(lines[target]);
    if (t.size() > kMaxHeaderBytes || collapse_whitespace(t) != key) target = lines.size();
  }
  return rebuild(lines, target);
}

// The most frequent comparison form among pages 2..P, when it reaches the threshold.
std::optional<std::string> frequent_line(const std::vector<std::string>& pages, std::size_t threshold, bool first) {
  std::map<std::string, std::size_t> counts;
  for (std::size_t p = 1; p < pages.size(); ++p) {
    auto line = first ? first_nonempty_line(pages[p]) : last_nonempty_line(pages[p]);
    if (!line || line->size() > kMaxHeaderBytes) continue;
    ++counts[collapse_whitespace(*line)];
  }
  std::optional<std::string> best;
  std::size_t best_count = 0;
  for (const auto& [form, count] : counts)
    if (count >= threshold && count > best_count) {
      best = form;
      best_count = count;
    }
  return best;
}

// Replaces every page whose first (last) non-blank line has the form `key`; true when any changed.
bool remove_everywhere(std::vector<std::string>& pages, const std::string& key, bool leading) {
  bool changed = false;
  for (auto& page : pages) {
    auto line = leading ? first_nonempty_line(page) : last_nonempty_line(page);
    if (!line || collapse_whitespace(*line) != key) continue;
    std::string replaced = leading ? remove_leading_line_matching(page, key) : remove_trailing_line_matching(page, key);
    if (replaced != page) changed = true;
    page = std::move(replaced);
  }
  return changed;
}

}  // namespace

std::string collapse_whitespace(std::string_view line) { return join_words(line); }

std::optional<std::string> first_nonempty_line(std::string_view text) {
  for (auto line : split_lines(text)) {
    auto t = trim_view(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> last_nonempty_line(std::string_view text) {
  auto lines = split_lines(text);
  for (std::size_t k = lines.size(); k-- > 0;) {
    auto t = trim_view(lines[k]);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::string remove_leading_line_matching(std::string_view page, std::string_view key) {
  return remove_line_matching(page, key, true);
}

std::string remove_trailing_line_matching(std::string_view page, std::string_view key) {
  return remove_line_matching(page, key, false);
}

bool has_institution_word(std::string_view upper) {
  return contains_any(upper, {"UNIVERSITY", "COLLEGE", "LABORATOR", "INSTITUTE", "SCHOOL", "DEPARTMENT", "FACULTY",
                              "CENTER", "CENTRE"});
}

bool is_submission_date_line(std::string_view line) {
  std::string u = ascii_upper(trim_view(line));
  return contains(u, "RECEIVED") || (contains(u, "ACCEPTED") && contains(u, "REVISED"));
}

bool is_front_matter_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 8 || t.size() > kMaxFrontMatterLineBytes || is_body_text_line(t)) return false;
  return is_title_stop_line(t) || is_name_list_line(t) || is_submission_date_line(t);
}

bool is_author_or_affiliation_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 8 || t.size() > 400 || is_journal_boilerplate_line(t)) return false;
  std::string u = ascii_upper(t);
  if (has_institution_word(u)) return true;
  if (contains(u, " AND ") && (contains(t, ",") || count_occurrences(t, ".") >= 2)) return true;
  if (is_author_list_line(t) || is_personal_name_line(t)) return true;
  return has_numbered_author_marks(t);
}

void strip_running_headers(std::vector<std::string>& pages) {
  const std::size_t count = pages.size();
  if (count < 2) return;
  if (count == 2) {
    auto a = first_nonempty_line(pages[0]);
    auto b = first_nonempty_line(pages[1]);
    if (a && b && a->size() <= kMaxHeaderBytes && collapse_whitespace(*a) == collapse_whitespace(*b)) {
      std::string key = collapse_whitespace(*a);
      for (auto& page : pages) page = remove_leading_line_matching(page, key);
    }
    a = last_nonempty_line(pages[0]);
    b = last_nonempty_line(pages[1]);
    if (a && b && a->size() <= kMaxHeaderBytes && collapse_whitespace(*a) == collapse_whitespace(*b)) {
      std::string key = collapse_whitespace(*a);
      for (auto& page : pages) page = remove_trailing_line_matching(page, key);
    }
    return;
  }
  const std::size_t threshold = std::min(count - 1, std::max<std::size_t>(2, (65 * count + 34) / 100));
  for (int pass = 0; pass < 8; ++pass) {
    auto header = frequent_line(pages, threshold, true);
    auto footer = frequent_line(pages, threshold, false);
    if (!header && !footer) return;
    bool changed = false;
    if (header) changed |= remove_everywhere(pages, *header, true);
    if (footer && footer != header) changed |= remove_everywhere(pages, *footer, false);
    if (!changed) return;
  }
}

FrontMatter analyze_front_matter(std::string_view text) { return analyze_front_matter(text, extract_title(text)); }

FrontMatter analyze_front_matter(std::string_view text, std::optional<std::string> title) {
  static const utils::Regex kInlineAuthors =
      utils::Regex::compile(
          R"(^(?P<prefix>.+)\s+(?P<auth>[A-Z]\.[A-Z]\.\s+[A-Za-z'.-]+(?:\s+and\s+[A-Z]\.[A-Z]\.\s+[A-Za-z'.-]+)+)$)")
          .value();
  static const utils::Regex kAbstractHeading = utils::Regex::compile(R"((?i)^abstract\s*$)").value();

  FrontMatter out;
  out.title = std::move(title);
  std::optional<std::string> inline_authors;
  if (out.title) {
    std::string t(trim_view(*out.title));
    if (auto m = kInlineAuthors.find(t)) {
      std::string prefix(trim_view(m->group(t, 1)));
      std::string auth(trim_view(m->group(t, 2)));
      if (prefix.size() >= 15 && auth.size() >= 8) {
        out.title = prefix;
        inline_authors = auth;
      }
    }
  }
  // The title itself is no author line, whatever institution word it holds.
  const std::optional<std::string> title_form =
      out.title ? std::optional(collapse_whitespace(*out.title)) : std::nullopt;
  auto is_title_line = [&](std::string_view t) { return title_form && collapse_whitespace(t) == *title_form; };
  auto lines = split_lines(text);
  std::optional<std::size_t> title_line;
  if (out.title) {
    const std::string k = collapse_whitespace(*out.title);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (trim_view(lines[i]).empty()) continue;
      std::string n = collapse_whitespace(lines[i]);
      if (n == k || (n.size() < k.size() && k.starts_with(n + " ")) || (n.size() > 11 && contains(k, n))) {
        title_line = i;
        break;
      }
    }
  }
  if (title_line) {
    const std::size_t i = *title_line;
    std::size_t s = std::min(i + 5, lines.size());
    for (std::size_t k = i + 1; k <= i + 4 && k < lines.size(); ++k) {
      std::string_view t = trim_view(lines[k]);
      if (t.empty()) continue;
      if (is_author_or_affiliation_line(t) || is_submission_date_line(t) || t.size() >= 140 ||
          has_institution_word(ascii_upper(t)) || contains(t, ";")) {
        s = k;
        break;
      }
    }
    for (std::size_t k = s; k <= s + 11 && k < lines.size(); ++k) {
      std::string_view t = trim_view(lines[k]);
      if (t.empty()) continue;
      if (is_submission_date_line(t) && !out.date_line) {
        if (is_front_matter_line(t)) out.date_line = std::string(t);
        continue;
      }
      if (!out.authors && is_author_or_affiliation_line(t) && is_front_matter_line(t) && !is_title_line(t))
        out.authors = std::string(t);
    }
  }
  if (!out.date_line) {
    for (std::size_t k = 0; k < lines.size() && k < 80; ++k) {
      std::string_view t = trim_view(lines[k]);
      if (!t.empty() && is_submission_date_line(t) && is_front_matter_line(t)) {
        out.date_line = std::string(t);
        break;
      }
    }
  }
  if (!out.authors) {
    if (inline_authors) {
      out.authors = inline_authors;
    } else {
      for (std::size_t k = 0; k < lines.size() && k < 60; ++k) {
        std::string_view t = trim_view(lines[k]);
        if (t.empty()) continue;
        if (kAbstractHeading.is_match(t)) break;
        std::string u = ascii_upper(t);
        if (u.starts_with("KEYWORDS") || u.starts_with("KEY WORDS")) break;
        if (is_author_or_affiliation_line(t) && is_front_matter_line(t) && !is_title_line(t)) {
          out.authors = std::string(t);
          break;
        }
      }
    }
  }
  return out;
}

std::string set_title_apart(std::string_view text, std::string_view title) {
  const std::string k = collapse_whitespace(title);
  std::vector<std::string> out;
  bool done = k.empty();
  for (auto line : split_lines(text)) {
    if (done) {
      out.emplace_back(line);
      continue;
    }
    const std::string n = collapse_whitespace(line);
    std::size_t at = n.size() > k.size() ? n.find(k) : std::string::npos;
    // The title must stand as whole words in the line.
    while (at != std::string::npos && !((at == 0 || n[at - 1] == ' ') &&
                                        (at + k.size() == n.size() || n[at + k.size()] == ' ')))
      at = n.find(k, at + 1);
    if (at == std::string::npos) {
      out.emplace_back(line);
      continue;
    }
    if (at > 0) out.push_back(n.substr(0, at - 1));
    out.push_back(k);
    if (at + k.size() < n.size()) out.push_back(n.substr(at + k.size() + 1));
    done = true;
  }
  return join_lines(out, "\n");
}

std::string rewrite_front_matter(std::string_view text, const FrontMatter& fm) {
  const std::optional<std::string> date = fm.date_line ? std::optional(collapse_whitespace(*fm.date_line)) : std::nullopt;
  const std::optional<std::string> authors = fm.authors ? std::optional(collapse_whitespace(*fm.authors)) : std::nullopt;
  const std::optional<std::string> title = fm.title ? std::optional(collapse_whitespace(*fm.title)) : std::nullopt;
  std::vector<std::string> kept;
  for (auto line : split_lines(text)) {
    if (trim_view(line).empty()) {
      kept.emplace_back(line);
      continue;
    }
    const std::string n = collapse_whitespace(line);
    if (date && *date == n) continue;
    if (authors && *authors == n) continue;
    if (title) {
      const std::string& k = *title;
      if (n == k || (n.size() < k.size() && k.starts_with(n + " ")) ||
          (n.size() >= 10 && n.size() <= 15 && k.ends_with(n)) ||
          (n.size() >= 16 && (k.starts_with(n) || k.ends_with(n))))
        continue;
    }
    kept.emplace_back(line);
  }
  return join_lines(kept, "\n");
}

}  // namespace papyrel::metadata
