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
  if (t.size() < 8 || t.size() > kMaxFrontMatterLineBytes || is_body_text_line(t) || is_contents_line(t)) return false;
  return is_title_stop_line(t) || is_name_list_line(t) || is_submission_date_line(t) || is_names_line(t);
}

bool is_author_or_affiliation_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 8 || t.size() > 400 || is_contents_line(t)) return false;
  // Names with affiliation numbers stay an author line however many commas part them (a run of
  // commas alone makes a banner).
  if (is_journal_boilerplate_line(t) && !has_numbered_author_marks(t)) return false;
  std::string u = ascii_upper(t);
  if (has_institution_word(u)) return true;
  if (contains(u, " AND ") && (contains(t, ",") || count_occurrences(t, ".") >= 2)) return true;
  if (is_author_list_line(t) || is_name_list_line(t)) return true;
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

namespace {

// Headings after which no author line stands: the abstract, keywords, a table of contents, a
// section heading.
bool closes_front_matter(std::string_view t) {
  static const utils::Regex kAbstractHeading = utils::Regex::compile(R"((?i)^abstract\b)").value();
  const std::string u = ascii_upper(join_words(t));
  return kAbstractHeading.is_match(t) || u.starts_with("KEYWORDS") || u.starts_with("KEY WORDS") ||
         equals_any(u, {"CONTENTS", "TABLE OF CONTENTS"}) || is_section_heading_line(t) || is_contents_line(t);
}

// A line that holds only a date, perhaps labelled ("June 2023", "(Dated: June 12, 2023)").
bool is_date_only_line(std::string_view t) {
  if (!is_date_line(t)) return false;
  std::string rest = ascii_lower(without_trailing_date(t));
  while (!rest.empty() && (rest.front() == '(' || rest.front() == '[')) rest.erase(0, 1);
  return equals_any(rest, {"", "date", "date:", "dated", "dated:"});
}

// The title's words in the line's collapsed form `n`: the whole title, its beginning, or its end.
bool is_title_words(std::string_view n, std::string_view k) {
  if (n.empty() || k.empty()) return false;
  return n == k || (n.size() < k.size() && k.starts_with(std::string(n) + " ")) ||
         (n.size() >= 10 && k.ends_with(n)) || (n.size() >= 16 && k.starts_with(n));
}

// Names that follow the title's words on one line ("... A Geometric Approach by Łukasz Wójcik"),
// as the line sets them: a byline, or a line of names or of an author block.
std::optional<std::string> byline_after_title(std::string_view line, std::string_view k) {
  const std::string n = collapse_whitespace(line);
  for (std::size_t space = n.find(' '); space != std::string::npos; space = n.find(' ', space + 1)) {
    const std::string_view head = std::string_view(n).substr(0, space);
    const std::string_view rest = std::string_view(n).substr(space + 1);
    if (!is_title_words(head, k) || is_title_words(rest, k)) continue;
    const bool by = rest.starts_with("by ") || rest.starts_with("By ");
    // After the title's last words, the names its author line would hold.
    const bool title_end = k.ends_with(head);
    if (is_byline(rest) || is_byline(without_trailing_date(rest)) || (by && is_front_matter_line(rest)) ||
        is_personal_name_line(rest) || is_author_list_line(rest) || (title_end && is_names_line(rest)))
      return std::string(rest);
  }
  return std::nullopt;
}

// A line of names under a title, by its own marks or by its place: a lone name (or names without
// a joiner) counts as the first line under the title or above an affiliation, e-mail or date.
bool names_under_title(std::string_view t, bool first_under_title, std::optional<std::string_view> next) {
  const std::string_view names = without_trailing_date(t);
  for (std::string_view l : {t, names})
    if (!l.empty() && (is_name_list_line(l) || is_personal_name_line(l) || is_author_list_line(l) ||
                       has_numbered_author_marks(l) || is_byline(l)))
      return true;
  if (!is_names_line(t)) return false;
  return first_under_title ||
         (next && (is_title_stop_line(*next) || is_date_line(*next) || has_email_address(*next)));
}

// What the lines under a title hold: the first line of names, affiliation, submission date and
// date standing alone.
struct AuthorBlock {
  std::optional<std::string> names;
  std::optional<std::string> affiliation;
  std::optional<std::string> submission_date;
  std::optional<std::string> page_date;
};

// The author block under the title, from line `s` for up to twelve lines, until a heading closes
// the front matter. A line of names is preferred to an affiliation; a line holding the title (or
// a part of it) is neither.
template <class HoldsTitle>
AuthorBlock scan_author_block(const std::vector<std::string_view>& lines, std::size_t s, const HoldsTitle& holds_title) {
  AuthorBlock block;
  bool first = true;
  for (std::size_t k = s; k <= s + 11 && k < lines.size(); ++k) {
    std::string_view t = trim_view(lines[k]);
    if (t.empty()) continue;
    if (closes_front_matter(t)) break;
    const bool first_under_title = first;
    first = false;
    if (is_submission_date_line(t)) {
      if (!block.submission_date && is_front_matter_line(t)) block.submission_date = std::string(t);
      continue;
    }
    if (is_date_only_line(t)) {
      if (!block.page_date) block.page_date = std::string(t);
      continue;
    }
    if (holds_title(t) || !is_front_matter_line(t)) continue;
    std::optional<std::string_view> next;
    for (std::size_t m = k + 1; m < lines.size() && !next; ++m)
      if (!trim_view(lines[m]).empty()) next = trim_view(lines[m]);
    if (!block.names && names_under_title(t, first_under_title, next))
      block.names = std::string(t);
    else if (!block.affiliation && is_author_or_affiliation_line(t))
      block.affiliation = std::string(t);
  }
  return block;
}

}  // namespace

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
  // The title, or a part of it, is never an author line, whatever institution word or names it
  // holds; nor is a line that holds the title among other words.
  const std::string title_form = out.title ? collapse_whitespace(*out.title) : std::string();
  auto holds_title = [&](std::string_view t) {
    if (title_form.empty()) return false;
    const std::string n = collapse_whitespace(t);
    return is_title_words(n, title_form) || (title_form.size() >= 12 && contains(n, title_form));
  };
  auto lines = split_lines(text);
  std::optional<std::size_t> title_line;
  if (out.title) {
    const std::string& k = title_form;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (trim_view(lines[i]).empty()) continue;
      std::string n = collapse_whitespace(lines[i]);
      // Also the title with more words after it on its line (a byline set there).
      if (n == k || (n.size() < k.size() && k.starts_with(n + " ")) || (n.size() > 11 && contains(k, n)) ||
          (k.size() >= 12 && n.starts_with(k + " "))) {
        title_line = i;
        break;
      }
    }
  }
  std::optional<std::string> page_date;
  if (title_line) {
    const std::size_t i = *title_line;
    std::size_t s = std::min(i + 5, lines.size());
    // A byline set on the title's own line, or on the line that ends the title.
    if (auto byline = byline_after_title(lines[i], title_form)) {
      out.authors = std::move(byline);
      s = std::min(i + 1, lines.size());
    }
    for (std::size_t k = i + 1; !out.authors && k <= i + 4 && k < lines.size(); ++k) {
      std::string_view t = trim_view(lines[k]);
      if (t.empty()) continue;
      if (auto byline = byline_after_title(t, title_form)) {
        out.authors = std::move(byline);
        s = k + 1;
        break;
      }
      const bool title_part = holds_title(t);
      if (is_submission_date_line(t) || t.size() >= 140 || contains(t, ";") ||
          (!title_part && (is_author_or_affiliation_line(t) || has_institution_word(ascii_upper(t)) ||
                           is_names_line(t) || is_date_line(t)))) {
        s = k;
        break;
      }
    }
    AuthorBlock block = scan_author_block(lines, s, holds_title);
    if (!out.authors) out.authors = block.names ? block.names : block.affiliation;
    out.date_line = std::move(block.submission_date);
    page_date = std::move(block.page_date);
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
  // The page's own date, unless the author line already holds it.
  if (!out.date_line && page_date && !(out.authors && contains(*out.authors, *page_date))) out.date_line = page_date;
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
        if (equals_any(join_words(u), {"CONTENTS", "TABLE OF CONTENTS"})) break;
        if (is_author_or_affiliation_line(t) && is_front_matter_line(t) && !holds_title(t)) {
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
      // The title's words with the author line after them on one line.
      if (authors && n.size() > authors->size() && n.ends_with(" " + *authors) &&
          is_title_words(std::string_view(n).substr(0, n.size() - authors->size() - 1), k))
        continue;
    }
    kept.emplace_back(line);
  }
  return join_lines(kept, "\n");
}

}  // namespace papyrel::metadata
