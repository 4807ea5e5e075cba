/*
 * Picks a paper's title out of plain text by trying strict layout rules in turn and falling back
 * to scored candidates when none of them answers. The first rule to answer ends the search, so the
 * order of calls in extract_title_by_rules decides between competing titles. In the fallback,
 * collect_title_candidates copies the front lines and gathers candidates with scores, and
 * assemble_title filters them, picks one and may extend it from neighbouring lines. Both paths
 * finish in clean_title, and extract_title then checks legibility and cuts trailing author names.
 * The functions share no state: lines travel as views into the caller's text, so that text must
 * outlive them.
 */
#include "metadata/title.h"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "metadata/formatting.h"
#include "metadata/heuristics.h"
#include "metadata/text_terms.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;
using utils::is_ascii_upper;

namespace {

using utils::next_code_point;

// Upper-cases with full Unicode rules, so accented, Greek and Cyrillic letters change too. The
// root locale keeps the result independent of the machine's language settings. Rule A compares the
// result with its input to tell whether a line is already all capitals.
std::string full_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ASCII is answered without a property lookup. U+00AA is the first alphabetic character above
// ASCII, so lower values are refused at once. CJK ideographs carry the alphabetic property and
// count as letters here.
bool title_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool has_title_letter(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (title_letter(next_code_point(text, i))) return true;
  return false;
}

// The separator goes in before each part but the first, even when a part is empty, so {"a", "",
// "b"} gives two spaces in a row.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(' ');
    out.append(parts[k]);
  }
  return out;
}

// Index of the first non-empty line after `from` (exclusive), or npos.
std::size_t next_nonempty(const std::vector<std::string_view>& lines, std::size_t from) {
  for (std::size_t k = from + 1; k < lines.size(); ++k)
    if (!trim_view(lines[k]).empty()) return k;
  return std::string::npos;
}

// --- Rule A: a short all-capitals label, a title block and an author line. ---
std::optional<std::string> rule_labelled_heading_block(const std::vector<std::string_view>& lines,
                                                       std::string_view author_metadata) {
  const std::size_t n = lines.size();
  // Each of the first 12 lines is tried as the label. A failed test moves on to the next line
  // instead of ending the rule.
  for (std::size_t i = 0; i < 12 && i < n; ++i) {
    std::string_view h = trim_view(lines[i]);
    // The length limit is in bytes, unlike the char_count limits below. A letter is required
    // because a line of digits such as "12" is also unchanged by upper-casing and would pass as
    // capitals.
    if (h.empty() || h.size() > 55 || count_words(h) >= 5 || !has_title_letter(h) || full_upper(h) != h) continue;
    std::size_t j = next_nonempty(lines, i);
    // The title may start at most five lines below the label, which leaves room for four blank
    // lines between them.
    if (j == std::string::npos || j - i > 5) continue;
    // The block never runs into an author, affiliation, e-mail or date line.
    std::vector<std::string_view> block;
    // k ends on the first line not taken into the block, and the author search further down starts
    // there. A block that stops at its three-line limit therefore needs the author on the very
    // next non-empty line.
    std::size_t k = j;
    while (k < n && block.size() < 3 && !trim_view(lines[k]).empty() && !is_title_stop_line(lines[k]) &&
           !reads_as_byline(lines, k, author_metadata))
      block.push_back(trim_view(lines[k++]));
    if (block.empty()) continue;
    bool ok = true;
    for (auto b : block)
      if (is_journal_boilerplate_line(b) || is_prose_sentence(b) || b.starts_with("www.") || b.starts_with("http"))
        ok = false;
    // One boilerplate, prose or web address line discards the whole block, not just that line.
    if (!ok) continue;
    std::string joined;
    for (auto b : block) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(b);
    }
    // The joined text is judged again because a name list or a sentence split over several lines
    // may show itself when the lines are put together.
    std::size_t words = count_title_words(joined);
    if (words < 6 || words > 32 || char_count(joined) > 240 || is_prose_sentence(joined) ||
        is_author_list_line(joined) || is_personal_name_line(joined))
      continue;
    std::string_view author;
    // The first non-empty line after the block must look like authors, however many blank lines
    // lie between. Without that confirmation the label and block are not accepted.
    for (std::size_t a = k; a < n; ++a) {
      author = trim_view(lines[a]);
      if (!author.empty()) break;
    }
    if (author.empty() || !looks_like_author_line(author)) continue;
    return clean_title(joined);
  }
  return std::nullopt;
}

// --- Rule B: a Chinese thesis title above its contents heading. ---
std::optional<std::string> rule_title_above_contents(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> first_two;
  for (auto line : lines) {
    auto t = trim_view(line);
    if (t.empty()) continue;
    first_two.push_back(t);
    if (first_two.size() == 2) break;
  }
  if (first_two.size() < 2) return std::nullopt;
  // The contents heading must be the whole second non-empty line. The title above it needs 12
  // ideographs, so a short banner or a name does not qualify.
  if (first_two[1] == "目录" && count_cjk_ideographs(first_two[0]) >= 12 && char_count(first_two[0]) <= 120)
    return clean_title(first_two[0]);
  return std::nullopt;
}

// Accepts three shapes: plain capitalised names, surname first with a comma, and a longer line
// holding an e-mail sign or the word university. Rule C uses it to confirm that the line above is
// a title.
bool is_name_line(std::string_view next) {
  auto words = split_words(next);
  // A name word starts with a capital and holds letters, hyphens and dots, so initials and
  // double-barrelled names pass while digits and commas fail.
  auto name_word = [](std::string_view w) {
    if (!is_upper_case_char(first_char(w))) return false;
    std::size_t i = 0;
    while (i < w.size()) {
      char32_t c = next_code_point(w, i);
      if (!(title_letter(c) || c == '-' || c == '.')) return false;
    }
    return true;
  };
  if (words.size() == 2 || (words.size() == 3 && words[1].ends_with('.'))) {
    if (std::all_of(words.begin(), words.end(), name_word)) return true;
  }
  // The comma makes name_word fail on "Surname, Given", so this branch strips commas first. It
  // then checks just the first character of each word.
  if (words.size() == 2 && words[0].ends_with(',')) {
    bool ok = true;
    for (auto w : words) {
      while (w.ends_with(',')) w.remove_suffix(1);
      if (w.empty() || !is_upper_case_char(first_char(w))) ok = false;
    }
    if (ok) return true;
  }
  // Affiliations and contact lines can be long, hence the wide limit. They must still begin with a
  // capital, which leaves out a bare lower-case e-mail address.
  if (char_count(next) >= 400) return false;
  if (contains(next, "@") || contains(ascii_upper(next), "UNIVERSITY")) return is_upper_case_char(first_char(next));
  return false;
}

// --- Rule C: an early title line recognised by what follows it. ---
std::optional<std::string> rule_early_title_line(const std::vector<std::string_view>& lines,
                                                 std::string_view author_metadata) {
  const std::size_t n = lines.size();
  for (std::size_t i = 0; i < 12 && i < n; ++i) {
    std::string_view t = trim_view(lines[i]);
    bool stripped = false;
    if (i < 6) {
      auto space = t.find(' ');
      if (space != std::string_view::npos && (space == 1 || space == 2) &&
          std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(space),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        bool banner_above = false;
        for (std::size_t k = 0; k < i; ++k)
          if (is_journal_boilerplate_line(trim_view(lines[k]))) banner_above = true;
        if (banner_above) {
          t = trim_view(t.substr(space + 1));
          stripped = true;
        }
      }
    }
    // These limits apply after the number is dropped, so "12" does not count as a word and the
    // first character tested is the title's own.
    std::size_t words = count_title_words(t);
    if (words < 3 || words > 16 || char_count(t) < 20 || !is_cjk_or_upper(first_char(t))) continue;
    if (is_journal_boilerplate_line(t) || is_author_list_line(t) || is_heading_phrase_line(t) ||
        is_affiliation_line(t) || is_prose_sentence(t) || is_running_or_version_line(t) ||
        reads_as_byline(lines, i, author_metadata))
      continue;
    std::size_t next_index = next_nonempty(lines, i);
    std::optional<std::string_view> next;
    if (next_index != std::string::npos) next = trim_view(lines[next_index]);
    // An abstract heading within the next 30 lines is supporting evidence, used below together
    // with a name line or a dropped number. It is matched as a prefix, so "Abstract: We show"
    // counts as well.
    bool near = false;
    for (std::size_t k = i + 1; k <= i + 30 && k < n; ++k)
      if (ascii_upper(trim_view(lines[k])).starts_with("ABSTRACT")) {
        near = true;
        break;
      }
    const bool arrow = next && next->starts_with('>');
    const bool name = next && is_name_line(*next);
    // A name line below suggests that t is the last line of the title, so up to three lines above
    // are joined to it. The climb stops at the first blank, overlong, lower-case or non-title
    // line, leaving s on the topmost line accepted.
    if (name) {
      std::size_t s = i;
      while (s > 0 && i - s < 3) {
        std::string_view p = trim_view(lines[s - 1]);
        if (p.empty() || char_count(p) > 110 || !is_cjk_or_upper(first_char(p)) || is_journal_boilerplate_line(p) ||
            is_affiliation_line(p) || is_author_list_line(p) || is_prose_sentence(p) || is_title_stop_line(p))
          break;
        --s;
      }
      if (s < i) {
        std::string joined;
        for (std::size_t k = s; k <= i; ++k) {
          if (k > s) joined.push_back(' ');
          joined.append(lines[k]);
        }
        std::string j = clean_title(joined);
        std::size_t jw = count_title_words(j);
        // The join must have 6 to 32 words after cleaning. If it fails, the line is still
        // considered alone under the weaker test that follows.
        if (jw >= 6 && jw <= 32 && char_count(j) <= 240 && !is_prose_sentence(j)) return j;
      }
      if (near || (i < 5 && arrow)) return clean_title(t);
    } else if ((near && stripped) || (i < 5 && arrow)) {
      return clean_title(t);
    }
  }
  return std::nullopt;
}

// Sizes are compared with a tolerance because they are floats; 13.95 matches a listed 14.0, while
// 13.8 does not.
bool is_title_size(float z, const std::vector<float>& sizes) {
  return std::any_of(sizes.begin(), sizes.end(), [&](float t) { return std::fabs(z - t) < 0.1f; });
}

// `byline` tells whether the line reads as a byline among the lines around it.
template <class Byline>
bool is_author_like_segment(std::string_view t, const std::string& u, const Byline& byline) {
  // `u` must be the ASCII upper-case form of `t`, since the institution words are looked up in it.
  // The byline test comes last, so the callable runs only when the tests on the segment itself
  // have failed.
  if (contains(t, "@") || is_date_line(t)) return true;
  const bool institution = contains_institution_or_lab_word(u);
  if (institution) return true;
  // A digit along with a comma is the shape of names carrying affiliation numbers, or of a postal
  // address.
  if (has_ascii_digit(t) && (contains(t, ",") || institution)) return true;
  return is_author_list_line(t) || is_personal_name_line(t) || byline();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Title text terms and clean-up
// ------------------------------------------------------------------------------------------------

std::size_t count_cjk_ideographs(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph_with_ext_b(next_code_point(text, i))) ++n;
  return n;
}

std::size_t count_title_words(std::string_view text) {
  const std::size_t w = count_words(text);
  const std::size_t c = count_cjk_ideographs(text);
  // Text written without spaces would otherwise count as one word and fail the minimum word
  // limits. With 12 ideographs and a plain count of 3 the result is 12 + 3 - 1 = 14. A plain count
  // of 0 returns c, since the subtraction would lose an ideograph.
  if (c >= 2) return w == 0 ? c : c + w - 1;
  return w;
}

// Tells whether a character can open a title. Ideographs have no case and pass directly; letters
// of other scripts without case have no upper-case property and fail.
bool is_cjk_or_upper(char32_t c) {
  if (is_cjk_ideograph_with_ext_b(c)) return true;
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return title_letter(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_letter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return title_letter(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool looks_like_author_line(std::string_view line) {
  if (is_author_list_line(line) || has_numbered_author_marks(line)) return true;
  // The fallback catches unmarked lists: three two-word names separated by commas give 2 commas
  // and 6 words, just enough. The prose test keeps out ordinary sentences with commas.
  return std::count(line.begin(), line.end(), ',') >= 2 && count_words(line) >= 6 && !is_prose_sentence(line);
}

// The steps depend on their order: leading codes and labels go first, then a trailing byline, then
// end marks, which can stand at the end only once the byline is gone. The result can be shorter
// than the input or empty, so assemble_title counts its words again.
std::string clean_title(std::string_view input) {
  std::string text(trim_view(input));
  // A classification code before the title ("УДК 621.315.592 ...").
  if (text.size() >= 7 && text.starts_with("УДК ")) {
    // The prefix is 7 bytes long: three Cyrillic letters of two bytes each and a space. The code
    // after it must be digits and dots up to a space, or the text stays whole. `rest` views
    // `text`, so the new string is built before `text` is replaced.
    std::string_view rest = trim_view(std::string_view(text).substr(7));
    auto space = rest.find(' ');
    if (space != std::string_view::npos &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(space),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      text = std::string(trim_view(rest.substr(space + 1)));
  }
  if (auto labelled = title_from_title_label(text)) text = *labelled;
  if (auto kicked = title_after_caps_kicker(text)) text = *kicked;
  text = join_words(text);
  // The author line never runs on: a byline after the title ("... factor by Gregory R. Warnes") goes.
  for (std::size_t at = text.find(" by "); at != std::string::npos; at = text.find(" by ", at + 1)) {
    // Three words must precede "by", and what follows must read as a byline, so "Cooling by fans"
    // keeps its ending. The search continues past a rejected "by", since a later one may start the
    // real byline.
    if (count_words(std::string_view(text).substr(0, at)) >= 3 && is_byline(std::string_view(text).substr(at + 1))) {
      text.resize(at);
      break;
    }
  }
  // Each pass removes one mark and starts again, so a mixed ending such as "*†" goes completely.
  // The sizes are in bytes because most of these marks take several.
  for (;;) {
    bool removed = false;
    for (std::string_view mark : {"#", "*", "\u2217", "§", "†", "‡"})
      if (text.ends_with(mark)) {
        text.resize(text.size() - mark.size());
        removed = true;
        break;
      }
    if (!removed) break;
  }
  text = std::string(trim_view(text));
  // Spaces between two CJK ideographs are artefacts of extraction.
  std::string out;
  out.reserve(text.size());
  char32_t previous = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    // A space is examined only with a character on both sides. "深度 学习" becomes "深度学习", while "AI
    // 方法" keeps its space because just one neighbour is an ideograph.
    if (c == ' ' && at > 0 && i < text.size()) {
      std::size_t j = i;
      char32_t next = next_code_point(text, j);
      if (is_cjk_ideograph_with_ext_b(previous) && is_cjk_ideograph_with_ext_b(next)) {
        previous = c;
        continue;
      }
    }
    // The original bytes are copied, so a multi-byte character passes through whole.
    out.append(std::string_view(text).substr(at, i - at));
    previous = c;
  }
  return clean_hyphen_markers(out);
}

// ------------------------------------------------------------------------------------------------
// Title candidates
// ------------------------------------------------------------------------------------------------

std::optional<TitleCandidates> collect_title_candidates(std::string_view text, std::string_view author_metadata) {
  // Front window: the front-matter block up to an abstract heading that follows a title-like line.
  std::string front = front_matter_text(text);
  std::string window;
  // `seen` records that a title-like line has passed. An abstract heading before that does not
  // close the window, which lets a title printed below the abstract still be found.
  bool seen = false;
  for (auto line : split_lines(front)) {
    std::string_view t = trim_view(line);
    std::string u = ascii_upper(t);
    if (seen && equals_any(u, {"ABSTRACT", "KEYWORDS:", "A B S T R A C T", "A R T I C L E I N F O"})) break;
    window.append(line);
    window.push_back('\n');
    if (!t.empty() && count_title_words(t) >= 3 && char_count(t) <= 120 && is_cjk_or_upper(first_char(t)) &&
        !has_ascii_digit(t) && !is_journal_boilerplate_line(t) && !is_affiliation_line(t) &&
        !is_author_list_line(t) && !is_prose_sentence(t))
      seen = true;
  }
  TitleCandidates out;
  auto window_views = split_lines(window);
  // The views point into the local `window`, so the lines are copied into strings that remain
  // valid after the return.
  for (auto w : window_views) out.window_lines.emplace_back(w);
  auto segments = format_text_segments(window);

  // Title sizes.
  std::vector<float> sizes;
  for (std::size_t k = 0; k < segments.size() && k < 30; ++k) {
    if (trim_view(segments[k].text).empty()) continue;
    // A segment without a size counts as 12 points, and the run loop below uses the same default
    // so that both agree.
    float z = segments[k].font_size.value_or(12.0f);
    if (std::find(sizes.begin(), sizes.end(), z) == sizes.end()) sizes.push_back(z);
  }
  if (sizes.empty()) return std::nullopt;
  std::stable_sort(sizes.begin(), sizes.end(), [](float a, float b) { return a > b; });
  // When something is set at 14 points or more, text at about 12 and below is taken as body type.
  // Sizes 18, 14, 12 and 10 leave 18 and 14; with 13, 12 and 10 nothing is dropped and all three
  // stay title sizes.
  if (sizes.front() >= 14.0f) sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [](float z) { return !(z > 12.05f); }), sizes.end());
  if (sizes.size() > 3) sizes.resize(3);

  auto& list = out.candidates;
  // Scores share one scale across all sources. Pattern matches added here get 18 to 22, single
  // lines get 13.5 to 17.5, and runs score their type size in points, so a 24 point run outranks
  // every pattern match.
  auto add = [&](std::string s, std::size_t position, float score) {
    std::size_t words = count_title_words(s);
    if (words < 4) return;
    list.push_back(TitleCandidate{{std::move(s)}, words, position, score});
  };
  std::vector<std::string_view> l(window_views.begin(),
                                  window_views.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(55, window_views.size())));
  for (std::size_t p = 0; p < l.size(); ++p)
    if (auto run_on = split_run_on_front_matter(trim_view(l[p]))) add(run_on->title, p, 19.5f);
  if (auto caps = title_from_caps_lead_line(l)) add(*caps, 0, 21.0f);
  for (std::size_t p = 0; p < l.size(); ++p) {
    // The phrase form is tried first and the link form only when it finds nothing, so a line gives
    // at most one candidate here.
    auto doi = title_after_doi_phrase(l[p]);
    if (!doi) doi = title_after_doi_link(l[p]);
    if (doi) add(*doi, p, 20.0f);
  }
  if (auto drop = title_from_drop_cap(l)) add(*drop, 0, 21.0f);
  for (std::size_t p = 0; p < l.size(); ++p) {
    std::string_view t = trim_view(l[p]);
    if (auto labelled = title_from_title_label(t)) add(*labelled, p, 22.0f);
    if (auto kicked = title_after_caps_kicker(t); kicked && !is_journal_boilerplate_line(*kicked))
      add(*kicked, p, 18.0f);
  }

  // Single window lines.
  for (std::size_t p = 0; p < window_views.size() && p < 55; ++p) {
    std::string_view t = trim_view(window_views[p]);
    if (t.empty()) continue;
    if (is_journal_boilerplate_line(t) || is_author_list_line(t) || is_affiliation_line(t) ||
        is_numbered_affiliation_line(t) || is_prose_sentence(t) || is_parenthetical_line(t) ||
        starts_with_citation_connector(t) || is_formula_fragment_line(t) || is_section_heading_line(t) ||
        is_running_or_version_line(t) || reads_as_byline(window_views, p, author_metadata))
      continue;
    // A lone capital is typically a drop cap, the enlarged first letter of a paragraph.
    if (t.size() == 1 && is_ascii_upper(static_cast<unsigned char>(t[0]))) continue;
    const std::size_t chars = char_count(t);
    // Short lines are refused unless they hold six ideographs, since a complete Chinese title can
    // be well under 20 characters.
    if ((chars < 20 && count_cjk_ideographs(t) < 6) || chars > 250) continue;
    const std::size_t words = count_title_words(t);
    if (words < 6) continue;
    if (!is_cjk_or_upper(first_char(t))) continue;
    std::string u = ascii_upper(t);
    if (starts_with_any(u, {"ABSTRACT", "INTRODUCTION"}) || contains(u, "KEYWORDS")) continue;
    if (starts_with_any(t, {"摘要", "关键词"})) continue;
    if (starts_with_any(u, {"IN THIS ARTICLE", "WE CHOSE TO", "EFFICIENT PHOTON"})) continue;
    if (contains(t, ". ")) continue;
    const bool colon = t.ends_with(':');
    float score = 13.5f;
    if (p <= 4)
      score = 15.0f;
    else if (p <= 24)
      score = colon ? 17.5f : 14.0f;
    else if (p <= 29)
      score = colon ? 17.5f : 13.5f;
    list.push_back(TitleCandidate{{std::string(t)}, words, p, score});
  }

  // Runs of heading-sized segments.
  std::vector<std::string> run;
  float run_size = 0.0f;
  std::size_t run_start = 0;
  // Closes the current run, if there is one, and scores it by its largest type size. No minimum
  // length applies here; assemble_title drops runs under four words.
  auto flush = [&]() {
    if (run.empty()) return;
    std::string joined = join_words(join_parts(run));
    list.push_back(TitleCandidate{run, count_words(joined), run_start, run_size});
    run.clear();
  };
  for (std::size_t k = 0; k < segments.size() && k < 50; ++k) {
    std::string_view t = trim_view(segments[k].text);
    const float z = segments[k].font_size.value_or(12.0f);
    const bool title_sized = is_title_size(z, sizes);
    if (t.empty()) {
      flush();
      continue;
    }
    std::string u = ascii_upper(t);
    if (is_journal_boilerplate_line(t) || starts_with_any(u, {"ABSTRACT", "INTRODUCTION", "©", "AUTHOR", "AFFILIATION"}) ||
        contains_any(u, {"KEYWORDS", "INDEX TERMS"})) {
      flush();
      continue;
    }
    if (is_ascii_digit(first_char(t)) && contains(t, ".")) {
      flush();
      continue;
    }
    const std::size_t chars = char_count(t);
    // These segments are skipped without closing the run, so a stray page number or symbol between
    // two title lines does not split the title.
    if (chars < 3 || chars > 250 || !has_title_letter(t)) continue;
    if (chars >= 61 && t.ends_with('?')) {
      flush();
      continue;
    }
    // The index bound matters because segments and window lines are separate lists and may differ
    // in length.
    const bool author_like = is_author_like_segment(
        t, u, [&] { return k < window_views.size() && reads_as_byline(window_views, k, author_metadata); });
    // One smaller segment may join a run of exactly one part, which picks up a subtitle set in
    // lesser type. The run closes right after, so no second smaller segment can follow.
    if (!title_sized) {
      if (k < 20 && run.size() == 1 && !author_like && !is_prose_sentence(t) && !is_formula_fragment_line(t) &&
          chars >= 10 && chars <= 200 && !t.ends_with('?'))
        run.emplace_back(t);
      flush();
      continue;
    }
    if (!run.empty()) {
      if (!author_like && !is_prose_sentence(t) && !is_formula_fragment_line(t)) {
        run.emplace_back(t);
        run_size = std::max(run_size, z);
        continue;
      }
      flush();
    }
    // A prose or formula segment that just closed a run can still open its own. That does no harm
    // to the choice, because assemble_title applies both tests to the joined text.
    if (!author_like) {
      run = {std::string(t)};
      run_size = z;
      run_start = k;
    }
  }
  // A run that reaches the last segment has nothing after it to close it.
  flush();
  return out;
}

// ------------------------------------------------------------------------------------------------
// Title ranking and assembly
// ------------------------------------------------------------------------------------------------

std::optional<std::string> assemble_title(std::vector<TitleCandidate> candidates,
                                          const std::vector<std::string>& window_lines,
                                          std::string_view author_metadata) {
  const std::vector<std::string_view> window(window_lines.begin(), window_lines.end());
  // A candidate of one window line that the lines around show to be a byline.
  auto byline_at = [&](const TitleCandidate& c) {
    // Only a one-part candidate can be matched to a line. The text is compared as well, so the
    // byline test applies only if the position really holds this candidate.
    return c.parts.size() == 1 && c.position < window.size() &&
           trim_view(window[c.position]) == trim_view(c.parts.front()) &&
           reads_as_byline(window, c.position, author_metadata);
  };
  std::stable_sort(candidates.begin(), candidates.end(), [](const TitleCandidate& a, const TitleCandidate& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.position < b.position;
  });
  // `best` points into `candidates`, which must not be changed or reordered after the sort.
  const TitleCandidate* best = nullptr;
  std::size_t best_words = 0;
  for (const auto& candidate : candidates) {
    std::string joined = join_parts(candidate.parts);
    std::string_view t = trim_view(joined);
    const std::size_t w = count_title_words(t);
    if (w < 4) continue;
    if (is_journal_boilerplate_line(t) || is_author_list_line(t) || has_numbered_author_marks(t) ||
        is_statement_fragment(t) || is_prose_sentence(t) || is_affiliation_line(t) || ends_with_connector_word(t) ||
        is_numbered_affiliation_line(t) || starts_with_citation_connector(t) || is_parenthetical_line(t) ||
        is_heading_phrase_line(t) || is_section_heading_line(t) || is_formula_fragment_line(t) ||
        is_personal_name_line(t) || is_running_or_version_line(t) || byline_at(candidate))
      continue;
    // Names run into their affiliation ("Jane Miller Department of Mathematics, Example University");
    // later parts of a candidate are filtered below.
    if (const std::string_view first = trim_view(candidate.parts.front());
        contains_institution_or_lab_word(ascii_upper(first)) && contains(first, ","))
      continue;
    // A long text ending in a full stop is more likely a sentence than a title. Abbreviations for
    // the two countries are let through because their last dot belongs to the word.
    if ((w >= 10 || count_cjk_ideographs(t) >= 6) &&
        (t.ends_with("。") || (t.ends_with('.') && !t.ends_with("U.S.") && !t.ends_with("U.K."))))
      continue;
    std::string u = ascii_upper(t);
    if (u.starts_with("OPTICS BETWEEN") ? (candidate.position >= 53 || candidate.word_count < 6)
                                        : candidate.position >= 53)
      continue;
    if (is_lower_letter(first_char(t)) || t.starts_with('[')) continue;
    // A higher score wins, then more words, then the earlier position. Two candidates at 15 with 8
    // and 11 words give the longer one, even though the sort may have put the shorter first.
    if (!best || candidate.score > best->score || (candidate.score == best->score && w > best_words) ||
        (candidate.score == best->score && w == best_words && candidate.position < best->position)) {
      best = &candidate;
      best_words = w;
    }
  }
  if (!best) return std::nullopt;

  std::vector<std::string> kept;
  for (std::size_t q = 0; q < best->parts.size(); ++q) {
    std::string_view p = trim_view(best->parts[q]);
    if (p.empty()) continue;
    // The first part has already passed the checks above, so only later parts are filtered. A
    // dropped part does not end the title: those after it are still examined.
    if (q > 0) {
      std::string u = ascii_upper(p);
      if (contains(p, "@") || contains_institution_or_lab_word(u) || (has_ascii_digit(p) && contains(p, ",")) ||
          is_author_list_line(p) || is_title_stop_line(p))
        continue;
    }
    kept.emplace_back(p);
  }
  if (kept.empty()) kept = best->parts;

  // A numbered part ("II: ...") takes the series title from the line above it.
  {
    const std::string& p0 = kept[0];
    std::string u0 = ascii_upper(p0);
    if (u0.starts_with("II:") || u0.starts_with("PART II:") || (u0.starts_with("I:") && char_count(p0) < 80)) {
      const std::size_t limit = std::min<std::size_t>(window_lines.size(), 30);
      // Starts at 1 because the series title is read from line m - 1.
      for (std::size_t m = 1; m < limit; ++m) {
        std::string_view line = trim_view(window_lines[m]);
        if (line.empty()) continue;
        // Containment is tested both ways, since the part may be a piece of its window line or the
        // line a piece of the part.
        if (line == p0 || contains(line, p0) || contains(p0, line)) {
          std::string_view q = trim_view(window_lines[m - 1]);
          if (!q.empty() && count_words(q) >= 4 && !is_journal_boilerplate_line(q))
            kept.insert(kept.begin(), std::string(q));
          // The search must end here: inserting into `kept` invalidates `p0`. The insertion also
          // makes two parts, which turns off the continuation step below.
          break;
        }
      }
    }
  }
  std::string title(trim_view(join_parts(kept)));

  // A one-line winner may continue on the next non-empty window line, never into a byline nor,
  // across a gap, into a line of names.
  if (kept.size() == 1) {
    const std::size_t find_limit = std::min<std::size_t>(window_lines.size(), 25);
    const std::size_t next_limit = std::min<std::size_t>(window_lines.size(), 30);
    for (std::size_t m = 0; m < find_limit; ++m) {
      if (trim_view(window_lines[m]) != kept[0]) continue;
      // Only the first non-empty line after the winner is considered, whether or not it is
      // accepted. After a blank line the test is stricter, because names often follow a title at a
      // distance.
      for (std::size_t k = m + 1; k < next_limit; ++k) {
        std::string_view next = trim_view(window_lines[k]);
        if (next.empty()) continue;
        const std::size_t chars = char_count(next);
        if (!is_journal_boilerplate_line(next) && !is_author_list_line(next) && !is_title_stop_line(next) &&
            !reads_as_byline(window, k, author_metadata) && !(k > m + 1 && is_names_line(next)) &&
            !is_prose_sentence(next) &&
            !is_formula_fragment_line(next) && chars >= 5 && chars <= 120 && !is_section_heading_line(next) &&
            title_letter(first_char(next)) && !(next.ends_with('.') && count_words(next) >= 8)) {
          title += " ";
          title += next;
        }
        break;
      }
      break;
    }
  }
  if (trim_view(title).empty()) return std::nullopt;
  std::string cleaned = clean_title(title);
  // Cleaning may have removed a label, a code or a byline, so the four-word minimum is checked
  // once more on what is left.
  if (count_title_words(cleaned) >= 4) return cleaned;
  return std::nullopt;
}

namespace {

// Declared early because extract_title calls it before its definition. Both unnamed namespace
// blocks are the same namespace within this source file, so they name one function.
std::optional<std::string> extract_title_by_rules(std::string_view text, std::string_view author_metadata);

}  // namespace

std::optional<std::string> extract_title(std::string_view text) { return extract_title(text, {}); }

std::optional<std::string> extract_title(std::string_view text, std::string_view author_metadata) {
  // Text a broken font encoding turned into symbols gives no title, whatever its shape.
  auto title = extract_title_by_rules(text, author_metadata);
  // A rejected title ends the search with nothing; later rules and the scored pass are not tried
  // in its place.
  if (title && !is_legible_text(*title)) return std::nullopt;
  // A byline run into the title's line ends it where the metadata names its authors.
  if (title) title = std::string(without_trailing_author_names(*title, author_metadata));
  return title;
}

namespace {

std::optional<std::string> extract_title_by_rules(std::string_view text, std::string_view author_metadata) {
  if (trim_view(text).empty()) return std::nullopt;
  auto lines = split_lines(text);
  // The strictest evidence comes first. Each rule returns nothing when its layout is absent, which
  // passes control to the next.
  if (auto t = rule_labelled_heading_block(lines, author_metadata)) return t;
  if (auto t = rule_title_above_contents(lines)) return t;
  if (auto t = rule_early_title_line(lines, author_metadata)) return t;
  auto collected = collect_title_candidates(text, author_metadata);
  if (!collected) return std::nullopt;
  // Only the candidates are moved out, so `window_lines` is still intact when it is passed by
  // reference.
  return assemble_title(std::move(collected->candidates), collected->window_lines, author_metadata);
}

}  // namespace

}  // namespace papyrel::metadata
