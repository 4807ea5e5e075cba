// The choice of title and abstract at import, and the plausibility tests it judges sources with.
#include "metadata/metadata.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "metadata/abstract_extract.h"
#include "metadata/heuristics.h"
#include "metadata/text_terms.h"
#include "metadata/title.h"
#include "utils/text.h"

namespace papyrel::paper_extract {

namespace {

using utils::next_code_point;

void append_full_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

std::size_t count_han(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_han_span_char(next_code_point(text, i))) ++n;
  return n;
}

std::string_view trim_trailing_non_alphanumeric(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (is_alphanumeric_char(next_code_point(text, i))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view drop_leading_non_alphanumeric(std::string_view text) {
  while (!text.empty()) {
    std::size_t i = 0;
    if (is_alphanumeric_char(next_code_point(text, i))) break;
    text.remove_prefix(i);
  }
  return text;
}

bool present_and_plausible(const std::optional<std::string>& title) { return title && is_plausible_title(*title); }

// Whether some line or some block (lines between blank lines) of `window` is, in normalised form,
// exactly `normalized`.
bool stands_alone_in(std::string_view normalized, std::string_view window) {
  if (normalized.empty()) return false;
  std::string block;
  auto block_matches = [&] { return !block.empty() && normalize_for_match(block) == normalized; };
  for (auto line : split_lines(window)) {
    if (trim_view(line).empty()) {
      if (block_matches()) return true;
      block.clear();
      continue;
    }
    if (normalize_for_match(line) == normalized) return true;
    block.append(line);
    block.push_back('\n');
  }
  return block_matches();
}

}  // namespace

std::string normalize_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (is_alphanumeric_char(c)) append_full_lower(out, c);
  }
  return out;
}

namespace {

// The plausibility rules; `any_length` passes over the rules on length and word count.
bool plausible_title(std::string_view text, bool any_length) {
  std::string_view t = trim_view(text);
  const std::size_t chars = char_count(t);
  if (t.empty() || (!any_length && chars < 12) || chars > 240) return false;
  auto words = split_words(t);
  const std::size_t han = count_han(t);
  if (!any_length && han < 6 && words.size() < 3) return false;
  if (!is_alphanumeric_char(first_char(t))) return false;
  if (contains_any(t, {"@", "://", "\\"})) return false;
  if (ascii_lower(t).ends_with(".dvi")) return false;
  if (char_at(t, 1) == ':' && contains(t, "/")) return false;
  std::string u = ascii_upper(t);
  if (starts_with_any(u, {"R E S E A R C H ", "ARTICLE HISTORY", "KEYWORDS"}) || contains(u, "A B S T R A C T"))
    return false;
  if (t.ends_with(':')) return false;
  if (is_journal_boilerplate_line(t) || is_affiliation_line(t) || is_author_list_line(t) || is_prose_sentence(t))
    return false;
  // Lines that stand near a title on a first page but are never one: code after a prompt, a
  // caption, a theorem-like label, a formula, a date line, and a list of names ending in a date.
  if (is_code_prompt_line(t) || is_caption_line(t) || is_theorem_label_line(t) || is_date_line(t)) return false;
  if (han < 6 && is_formula_fragment_line(t)) return false;
  if (std::string_view names = without_trailing_date(t); names.size() < t.size() && is_author_list_line(names))
    return false;
  if (words.size() < 20) return true;
  std::set<std::string> distinct;
  for (auto w : words) distinct.insert(utils::to_lower(w));
  const std::size_t repeats = words.size() - distinct.size();
  return repeats < 4 || contains(t, ":");
}

}  // namespace

bool is_plausible_title(std::string_view text) { return plausible_title(text, false); }

bool is_plausible_ocr_title(std::string_view text) {
  std::string_view t = trim_view(text);
  if (!is_plausible_title(t) || is_title_stop_line(t) || is_clause_line(t) || t.ends_with('-')) return false;
  // The page's OCR may run the title on into the author line after it: no title ends in a list of
  // names ("... the geepack Soren Hojsgaard and Ulrich Halekoh").
  const auto words = split_words(t);
  for (std::size_t k = 5; k <= 12 && k < words.size(); ++k) {
    const std::string_view tail(words[words.size() - k].data(),
                                static_cast<std::size_t>(t.data() + t.size() - words[words.size() - k].data()));
    if (is_name_list_line(tail)) return false;
  }
  return true;
}

bool is_plausible_abstract(std::string_view text) {
  std::string_view t = trim_view(text);
  std::string u = ascii_upper(t);
  std::string_view u250 = first_chars(u, 250);
  const std::size_t han = count_han(t);
  const std::size_t words = count_words(t);
  bool good_first = false;
  {
    std::size_t i = 0;
    while (i < t.size()) {
      char32_t c = next_code_point(t, i);
      if (!is_letter(c)) continue;
      good_first = (c >= 'A' && c <= 'Z') || (c >= 0x80 && is_upper_case_char(c) && is_letter(c)) || is_han_span_char(c);
      break;
    }
  }
  if (words < 30) {
    if (!(han >= 60 && good_first)) return false;
  } else if (!good_first) {
    return false;
  }
  if (u.starts_with("THIS WORK IS SUBJECT TO COPYRIGHT") || contains(u250, "ALL RIGHTS ARE RESERVED")) return false;
  const std::string doi_link = "HTTPS://" + std::string(kDoiDomainUpper) + "/";
  if (u.starts_with("ARTICLE OPEN " + doi_link) || u.starts_with(doi_link) ||
      starts_with_any(u, {"ARTICLE HISTORY", "A B S T R A C T", "KEYWORDS"}))
    return false;
  if (contains_any(u250, {"VOLUME EDITORS", "(EDS.)"}) || (contains(u250, "DOI 10.") && contains(u250, "OPEN ACCESS")))
    return false;
  if (contains(first_chars(t, 150), "@")) return false;
  return true;
}

namespace {

// A personal name with a middle initial ("Carter T. Butts", "Jeffrey A. Ryan Joshua M. Ulrich"):
// titles hardly ever hold one.
bool has_name_with_initial(std::string_view line) {
  const auto words = split_words(line);
  auto is_name = [](std::string_view w) {
    return w.size() >= 2 && is_upper_case_char(first_char(w)) && is_lower_case_char(char_at(w, 1));
  };
  for (std::size_t k = 1; k + 1 < words.size(); ++k) {
    std::string_view w = words[k];
    if (w.size() == 2 && is_ascii_upper(static_cast<unsigned char>(w[0])) && w[1] == '.' && is_name(words[k - 1]) &&
        is_name(words[k + 1]))
      return true;
  }
  return false;
}

// One word that may close a title broken over lines ("Estimators"), not a heading of the page.
bool is_closing_title_word(std::string_view line) {
  if (count_words(line) != 1 || char_count(line) < 3) return false;
  if (!std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c)); }))
    return false;
  const std::string u = ascii_upper(line);
  return !equals_any(u, {"ABSTRACT", "SUMMARY", "CONTENTS", "INTRODUCTION", "KEYWORDS", "PREFACE", "FOREWORD",
                         "ARTICLE", "REVIEW", "LETTER", "RESEARCH", "DRAFT", "PREPRINT"});
}

}  // namespace

namespace {

bool has_two_letters_in_a_row(std::string_view l) {
  // Bytes of multi-byte UTF-8 characters count as letters: accented letters are.
  auto letter = [](unsigned char c) { return c >= 0x80 || std::isalpha(c) != 0; };
  for (std::size_t i = 1; i < l.size(); ++i)
    if (letter(static_cast<unsigned char>(l[i - 1])) && letter(static_cast<unsigned char>(l[i]))) return true;
  return false;
}

}  // namespace

std::optional<std::string> title_from_leading_lines(std::string_view text) {
  std::vector<std::string> taken;
  std::size_t taken_bytes = 0;
  auto lines = split_lines(text);
  for (std::size_t k = 0; k < lines.size() && k < 18; ++k) {
    std::string_view l = trim_view(drop_leading_non_alphanumeric(trim_view(lines[k])));
    auto words = split_words(l);
    bool last = false;
    if (!taken.empty()) {
      // OCR reads the ascenders or descenders of a large title line, split off as a line of their
      // own, as a stray "1" or "C1:": no two letters in a row is no title line.
      if (l.empty() || !has_two_letters_in_a_row(l)) continue;
      if (words.size() == 2 && is_upper_case_char(first_char(words[0])) && is_upper_case_char(first_char(words[1])))
        break;
      if (contains(ascii_upper(l), "UNIVERSITY") || is_title_stop_line(l) || is_name_list_line(l) ||
          has_name_with_initial(l))
        break;
      if (is_journal_boilerplate_line(l) || is_affiliation_line(l) || is_prose_sentence(l)) break;
      // A line that starts in lower case continues a title set in sentence case, however short
      // ("least squares representations of linear mixed", "models").
      if (is_lower_case_char(first_char(l))) {
        taken.emplace_back(l);
        taken_bytes += l.size();
        if (taken.size() > 3 || taken_bytes > 180) break;
        continue;
      }
      // A short line after the title either closes it with one word or ends it.
      if (char_count(l) < 15 || words.size() < 3) {
        if (!is_closing_title_word(l)) break;
        last = true;
      }
    } else if (char_count(l) < 15 || words.size() < 3) {
      continue;
    }
    if (is_journal_boilerplate_line(l) || is_affiliation_line(l)) {
      if (!taken.empty()) break;
      continue;
    }
    if (!taken.empty() && !last) {
      std::size_t capitalised = 0;
      for (auto w : words)
        if (is_upper_case_char(first_char(w))) ++capitalised;
      if (capitalised < 2 || is_author_list_line(l)) break;
    }
    taken.emplace_back(l);
    taken_bytes += l.size();
    if (last || taken.size() > 3 || taken_bytes > 180) break;
  }
  if (taken.empty()) return std::nullopt;
  std::string joined = join_lines(taken, " ");
  for (std::size_t at; (at = joined.find(": :")) != std::string::npos;) joined.replace(at, 3, ": ");
  std::string_view result = trim_view(joined);
  while (result.ends_with(':')) result.remove_suffix(1);
  result = trim_view(result);
  if (is_plausible_title(result)) return std::string(result);
  return std::nullopt;
}

std::string choose_document_title(const std::optional<std::string>& heuristic, const std::optional<std::string>& info,
                                  const std::optional<std::string>& second, std::string_view window,
                                  std::string_view fallback) {
  const std::string_view front = first_chars(window, 8000);
  const std::string nw = normalize_for_match(front);
  bool info_rules = info.has_value();
  if (info) {
    const std::string ni = normalize_for_match(*info);
    // An Info title printed on its own line or as a block of its own is the title, however short.
    if (plausible_title(*info, true) && stands_alone_in(ni, front)) return *info;
    // An unrelated Info title found only inside a longer line (a keyword list, a sentence) does not
    // outweigh a heuristic title that stands on the page as a line or block of its own.
    if (present_and_plausible(heuristic)) {
      const std::string nh = normalize_for_match(*heuristic);
      if (stands_alone_in(nh, front) && !contains(nh, ni) && !contains(ni, nh)) info_rules = false;
    }
    if (info_rules && is_plausible_title(*info) && ni.size() >= 24) {
      if (contains(nw, ni)) return *info;
      const std::optional<std::string>& c = heuristic ? heuristic : second;
      if (c) {
        const std::string nc = normalize_for_match(*c);
        if (nc.size() >= 24 && ni.size() >= nc.size() && ni.starts_with(nc)) return *info;
      }
    }
    // The longest word prefix of the Info title that appears on the page (a trailing series or
    // journal name dropped).
    auto words = split_words(*info);
    for (std::size_t k = words.size(); info_rules && k >= 5; --k) {
      std::string prefix;
      for (std::size_t w = 0; w < k; ++w) {
        if (w) prefix.push_back(' ');
        prefix.append(words[w]);
      }
      std::string p(trim_trailing_non_alphanumeric(prefix));
      std::string np = normalize_for_match(p);
      if (np.size() >= 24 && is_plausible_title(p) && contains(nw, np)) return p;
    }
  }
  if (present_and_plausible(heuristic)) {
    if (present_and_plausible(second)) {
      const std::string nh = normalize_for_match(*heuristic);
      const std::string ns = normalize_for_match(*second);
      if (nh.size() >= 20 && ns.starts_with(nh) && ns.size() >= nh.size() + 8) return *second;
    }
    return *heuristic;
  }
  if (present_and_plausible(second)) return *second;
  return std::string(fallback);
}

TitleAndAbstract choose_title_and_abstract(const TitleSources& sources) {
  const std::string text = join_lines(sources.pages, "\n\n");
  // A title found in plain text never runs on into the smaller type after it.
  auto cut_at_drop = [&](std::optional<std::string> title) {
    if (title && sources.first_page) title = cut_title_at_font_drop(*title, sources.first_page->lines);
    return title;
  };
  const std::optional<std::string> h = cut_at_drop(extract_title(text));
  const std::optional<std::string> a = extract_abstract(text);

  std::vector<std::string> window_pages;
  for (std::size_t k = 0; k < sources.pages.size() && k < 3 && window_pages.size() < 2; ++k)
    if (!utils::is_blank(sources.pages[k])) window_pages.push_back(sources.pages[k]);
  const std::string window = join_lines(window_pages, "\n");

  const auto& info = sources.info_title;
  // The title block of the first page, when plausible, is the title; the other sources then only
  // matter for the abstract.
  const std::optional<std::string> title_block =
      sources.first_page ? sources.first_page->title_block : std::optional<std::string>();
  // The block was vetted by its type size: a short title in the title type ("xts FAQ") stands
  // however few its words.
  const bool block_title = title_block && (is_plausible_title(*title_block) ||
                                           (count_words(*title_block) >= 2 && plausible_title(*title_block, true)));
  const bool title_settled =
      block_title || (info &&
                      (!is_plausible_title(*info) ||
                       choose_document_title(h, info, std::nullopt, window, sources.fallback_title) == *info) &&
                      present_and_plausible(h));
  // The abstract test of the last step, for a title known before the alternate page is read.
  auto abstract_fits = [](const std::optional<std::string>& abstract, std::string_view title) {
    return abstract && is_plausible_abstract(*abstract) &&
           !(abstract->size() >= title.size() && abstract->starts_with(title)) &&
           !contains(first_chars(*abstract, 500), "RESEARCH ARTICLE");
  };
  const bool alternate_not_needed =
      title_settled && a && is_plausible_abstract(*a) && (!block_title || abstract_fits(a, *title_block));

  std::optional<std::string> e;
  std::optional<std::string> x;
  std::optional<std::string> a2;
  if (!alternate_not_needed && sources.alternate_first_page) {
    e = sources.alternate_first_page();
    if (e) {
      x = cut_at_drop(extract_title(*e));
      if (x) a2 = extract_abstract(*e);
    }
  }
  std::optional<std::string> o;
  if (!block_title && !present_and_plausible(h) && !present_and_plausible(info) && !present_and_plausible(x) &&
      sources.cover_ocr_text) {
    if (auto ocr = sources.cover_ocr_text()) o = title_from_leading_lines(*ocr);
  }
  std::string combined = window;
  combined.push_back('\n');
  if (e) combined += *e;
  const std::optional<std::string> second = present_and_plausible(x) ? x : o;

  TitleAndAbstract out;
  out.title = block_title ? *title_block
                          : choose_document_title(h, info, second, combined, sources.fallback_title);
  if (abstract_fits(a, out.title)) {
    out.abstract = a;
  } else if (a2 && is_plausible_abstract(*a2)) {
    out.abstract = a2;
  }
  return out;
}

}  // namespace papyrel::paper_extract
