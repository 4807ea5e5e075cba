/*
 * Derives title candidates from the lines of a front page, splits front pages that were run
 * together into one line, and selects the leading block of a text. The title functions are
 * independent shape tests that return nothing when no line fits. split_run_on_front_matter takes
 * the title from before the first author names it finds and hands the rest to
 * abstract_from_run_on_text, which ends its result with cut_before_keywords. Limits on size()
 * count bytes, so Chinese text reaches them with fewer characters than English.
 */
#include "metadata/candidate_builders.h"

#include <algorithm>

#include "metadata/front_matter_lines.h"
#include "metadata/title_shape.h"
#include "metadata/text_terms.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_upper;
using utils::next_code_point;

std::optional<std::string> title_from_title_label(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 6 || !starts_with_any(t, {"Title:", "TITLE:", "title:"})) return std::nullopt;
  // All three labels are 6 bytes long, hence the fixed cut.
  std::string_view rest = trim_view(t.substr(6));
  if (rest.size() > 7 && count_words(rest) >= 3) return std::string(rest);
  return std::nullopt;
}

std::optional<std::string> title_after_caps_kicker(std::string_view line) {
  std::string_view t = trim_view(line);
  auto words = split_words(t);
  if (words.size() < 2) return std::nullopt;
  auto first = words[0];
  if (first.size() < 4 || first.size() > 12) return std::nullopt;
  if (any_char(first, [](char32_t c) { return is_letter(c) && !is_upper_case_char(c); })) return std::nullopt;
  // The second word must contain a letter that is not upper case; otherwise the line may be a
  // title wholly in capitals, with the first word part of it. "ARTICLE Deep learning for proteins"
  // gives "Deep learning for proteins".
  if (!any_char(words[1], [](char32_t c) { return is_letter(c) && !is_upper_case_char(c); })) return std::nullopt;
  std::string r;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (k > 1) r.push_back(' ');
    r.append(words[k]);
  }
  if (r.size() < 15 || words.size() - 1 < 3 || !any_char(r, is_lower_letter_alpha)) return std::nullopt;
  return r;
}

std::optional<std::string> title_from_caps_lead_line(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < 40 && i + 1 < lines.size(); ++i) {
    std::string_view a = trim_view(lines[i]);
    std::string_view b = trim_view(lines[i + 1]);
    if (a.empty() || b.empty() || a.size() > 40 || count_words(a) >= 5) continue;
    if (any_char(a, [](char32_t c) { return is_letter(c) && !is_upper_case_char(c); })) continue;
    if (count_words(b) < 2 || b.size() < 10 || !is_upper_case_char(first_char(b)) || is_journal_boilerplate_line(b) ||
        is_author_list_line(b))
      continue;
    std::string c = std::string(a) + " " + std::string(b);
    if (count_words(c) >= 4 && !is_prose_sentence(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> title_from_drop_cap(const std::vector<std::string_view>& lines) {
  if (lines.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view a = trim_view(lines[i]);
    if (a.size() != 1 || !is_ascii_upper(static_cast<unsigned char>(a[0]))) continue;
    std::string_view b;
    // Looks at most three lines ahead for the rest of the word, passing over blanks.
    for (std::size_t k = i + 1; k <= i + 3 && k < lines.size(); ++k) {
      auto candidate = trim_view(lines[k]);
      if (!candidate.empty()) {
        b = candidate;
        break;
      }
    }
    if (b.empty()) continue;
    if (!is_lower_letter_alpha(first_char(b))) continue;
    if (count_words(b) < 4 || is_journal_boilerplate_line(b) || is_numbered_affiliation_line(b)) continue;
    // Joined without a space, since the capital is the first letter of the word: "T" and "he
    // structure of small proteins" give "The structure of small proteins".
    std::string c = std::string(a) + std::string(b);
    if (count_words(c) > 3 && !is_prose_sentence(c) && !is_journal_boilerplate_line(c)) return join_words(c);
  }
  return std::nullopt;
}

std::optional<std::string> title_after_doi_link(std::string_view line) {
  LineView l(line);
  if (!l.u.starts_with("ARTICLE HTTP") && !contains(l.u, kDoiDomainUpper)) return std::nullopt;
  std::string lower = ascii_lower(l.t);
  std::string path = std::string(kDoiDomainLower) + "/";
  auto at = lower.find(path);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + path.size();
  while (i < l.t.size()) {
    // next_code_point moves i past the character, so its start is remembered and restored when it
    // turns out to be the first letter after the domain and its slash.
    std::size_t here = i;
    if (is_letter(next_code_point(l.t, i))) {
      i = here;
      break;
    }
  }
  if (i >= l.t.size()) return std::nullopt;
  std::string_view r = trim_view(l.t.substr(i));
  if (r.size() < 20 || count_words(r) < 4) return std::nullopt;
  return join_words(r);
}

std::optional<std::string> title_after_doi_phrase(std::string_view line) {
  LineView l(line);
  if (!l.u.starts_with("ARTICLE HTTP") && !contains(l.u, std::string(kDoiDomainUpper) + "/")) return std::nullopt;
  for (std::string_view phrase : {" OBSERVATION OF ", " DEMONSTRATION OF ", " REALIZATION OF ", " STUDY OF "}) {
    auto at = l.u.find(phrase);
    if (at == std::string::npos) continue;
    // Adding 1 skips the space that opens the phrase, so the title starts with "Observation of"
    // and whatever stood before it is dropped. Phrases are tried in list order, not by position in
    // the line.
    std::string_view r = trim_view(l.t.substr(at + 1));
    if (count_words(r) >= 4) return join_words(r);
  }
  // No phrase gave a title, so take what follows the last slash, without leading digits, hyphens
  // and periods: "567-8 Spin waves in thin films" gives "Spin waves in thin films".
  auto slash = l.t.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view r = trim_view(l.t.substr(slash + 1));
  std::size_t k = 0;
  while (k < r.size() && ((r[k] >= '0' && r[k] <= '9') || r[k] == '-' || r[k] == '.')) ++k;
  r = trim_view(r.substr(k));
  if (count_words(r) >= 4) return join_words(r);
  return std::nullopt;
}

std::optional<RunOnFrontMatter> split_run_on_front_matter(std::string_view text) {
  static const utils::Regex kNamePair = fixed_regex(
      R"(\b[A-Z][a-z]{1,20}(?:-[A-Z][a-z]{1,20})?(?:\s+[A-Z]\.)?\s+[A-Z][a-z]{1,20}(?:\s*\d+(?:,\d+)*)?,\s+[A-Z][a-z]{1,20}(?:-[A-Z][a-z]{1,20})?(?:\s+[A-Z]\.)?\s+[A-Z][a-z]{1,20}(?:\s*\d+(?:,\d+)*)?\b)");
  static const utils::Regex kNumberedNames =
      fixed_regex(R"(\b[A-Z][a-z]{1,20}\s+[A-Z][a-z]{1,20}\d\s+[A-Z][a-z]{1,20}\s+[A-Z][a-z]{1,20}\d\b)");
  std::string_view t = trim_view(text);
  if (char_count(t) < 160) return std::nullopt;
  std::optional<std::size_t> p;
  if (auto m = kNamePair.find(t)) {
    // The name pattern also fits capitalised institution names, so a match with such a word is
    // refused; the search then moves to the second pattern, not to a later match of the first.
    std::string upper = ascii_upper(t.substr(m->start, m->end - m->start));
    if (!contains_any(upper, {" UNIVERSITY", " DEPARTMENT", " COLLEGE", " INSTITUTE", " LABORATORY"})) p = m->start;
  }
  if (!p) {
    if (auto m = kNumberedNames.find(t)) p = m->start;
  }
  if (!p || *p < 20) return std::nullopt;
  std::string_view h = trim_view(t.substr(0, *p));
  std::size_t w = count_words(h);
  if (w < 4 || w > 40 || !is_upper_letter(first_char(h)) || is_journal_boilerplate_line(h) || is_prose_sentence(h))
    return std::nullopt;
  RunOnFrontMatter out;
  out.title = join_words(h);
  // May be absent while the title is set, so callers have to test it.
  out.abstract = abstract_from_run_on_text(trim_view(t.substr(*p)));
  return out;
}

std::optional<std::string> abstract_from_run_on_text(std::string_view text) {
  std::string_view t = trim_view(text);
  std::string u = ascii_upper(t);
  for (std::string_view label : {"ABSTRACT:", "ABSTRACT："}) {
    auto at = u.find(label);
    if (at == std::string::npos) continue;
    std::string cut = cut_before_keywords(t.substr(at + label.size()));
    if (count_words(cut) > 11) return cut;
  }
  // No label with enough text after it: start after the last asterisk, taken as the mark of a
  // corresponding author at the end of the author list.
  auto star = t.rfind('*');
  if (star == std::string_view::npos) return std::nullopt;
  std::string_view s = trim_view(t.substr(star + 1));
  std::string v = ascii_upper(s);
  if (auto at = v.find("ABSTRACT:"); at != std::string::npos) {
    s = s.substr(at + 9);
  } else if (contains(v, "CITE THIS:")) {
    auto si = v.find("SUPPORTING INFORMATION");
    // 22 is the length of "SUPPORTING INFORMATION". When that is missing, s becomes empty and the
    // word count below gives no abstract.
    s = si == std::string::npos ? std::string_view() : s.substr(si + 22);
  }
  std::string cut = cut_before_keywords(s);
  std::size_t w = count_words(cut);
  // From 30 words on the text is accepted as it is; with 20 to 29 it must also read as prose.
  if (w >= 20 && (is_prose_sentence(cut) || w >= 30)) return cut;
  return std::nullopt;
}

std::string cut_before_keywords(std::string_view text) {
  std::string u = ascii_upper(text);
  std::size_t end = text.size();
  for (std::string_view marker : {" KEYWORDS:", " KEYWORD:", " 1. INTRODUCTION", " 1 INTRODUCTION"}) {
    auto at = u.find(marker);
    if (at != std::string::npos) end = std::min(end, at);
  }
  return std::string(trim_view(text.substr(0, end)));
}

std::string clean_hyphen_markers(std::string_view text) {
  if (text.find('\x02') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  char32_t last_written = 0;
  bool have_last = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (c != 0x02) {
      out.append(text.substr(at, i - at));
      last_written = c;
      have_last = true;
      continue;
    }
    if (have_last && is_letter(last_written) && i < text.size()) {
      std::size_t j = i;
      char32_t next = next_code_point(text, j);
      // The marker byte is dropped, which closes up a broken word, except between a letter and a
      // capital, where a hyphen is written: "X", marker, "Ray" gives "X-Ray", while "exam",
      // marker, "ple" gives "example".
      if (is_upper_case_char(next)) {
        out.push_back('-');
        last_written = '-';
      }
    }
  }
  return out;
}

std::vector<std::string_view> rest_words(std::string_view line) {
  auto words = split_words(line);
  if (words.size() < 2) return {};
  return {words.begin() + 1, words.end()};
}

std::string front_matter_text(std::string_view text) {
  std::string out;
  std::size_t taken = 0;
  bool cjk_title_seen = false;
  for (auto r : split_lines(text)) {
    std::string_view t = trim_view(r);
    std::string u = ascii_upper(t);
    bool heading = u == "ABSTRACT" || u.starts_with("ABSTRACT:") || u.starts_with("ABSTRACT：");
    if (!heading) {
      // White space is removed so that a heading set as "摘 要" is recognised.
      std::string squeezed;
      std::size_t i = 0;
      while (i < t.size()) {
        std::size_t at = i;
        if (!is_white_space(next_code_point(t, i))) squeezed.append(t.substr(at, i - at));
      }
      heading = squeezed == "摘要" || contains(squeezed, "摘要:") || contains(squeezed, "摘要：");
    }
    const std::size_t c = count_ext_b_cjk(t);
    if (taken > 0) {
      // The line that stops the loop is not included. An abstract heading stops it only after a
      // Chinese title; without one, the heading and the text below it stay in the block.
      if (heading && cjk_title_seen) break;
      if (cjk_title_seen && taken >= 2 && c >= 20 && is_prose_sentence(t)) break;
      if (taken > 5 && is_section_heading_line(t)) break;
    }
    out.append(r);
    const bool over = out.size() > 8999;
    out.push_back('\n');
    if (!t.empty()) {
      ++taken;
      // More than 5 ideographs, at most 120 characters and no full stop make a line count as the
      // Chinese title, which arms the two earlier stops for the lines that follow.
      if (!cjk_title_seen && c > 5 && char_count(t) <= 120 && !contains(t, "。") && !contains(t, ". ") &&
          !is_journal_boilerplate_line(t) && !is_affiliation_line(t) && !is_author_list_line(t))
        cjk_title_seen = true;
    }
    if (taken >= 50 || over) break;
  }
  if (!utils::is_blank(out)) return out;
  return std::string(first_chars(text, 9000));
}

}  // namespace papyrel::metadata
