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

namespace papyrel::metadata {

using utils::is_ascii_upper;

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
  // A line of personal names, or a version, running or status line, is never a title.
  if (is_personal_name_line(t) || is_running_or_version_line(t)) return false;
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

// The type size of one line read by OCR, by two measures that fail in different ways: the box's
// height over the share of the type's body its letters fill (ascenders, descenders, both or
// neither), and its width over the widths its letters take in a common text face. Units are the
// page's, so sizes compare only within one page.
struct TypeSize {
  double by_height = 0.0;
  double by_width = 0.0;
};

std::string_view strip_trailing_punctuation(std::string_view w) {
  while (!w.empty() && (w.back() == ',' || w.back() == '.' || w.back() == ';' || w.back() == ':')) w.remove_suffix(1);
  return w;
}

bool is_tall_ascii(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || contains("bdfhklt()[]{}/|!?'\"&%$#@", std::string_view(&c, 1));
}
bool is_deep_ascii(char c) { return contains("gjpqy()[]{},;", std::string_view(&c, 1)); }

double advance_of(char32_t c) {
  if (c == ' ') return 0.28;
  if (c < 0x80) {
    const char a = static_cast<char>(c);
    if (contains("ijlt.,:;'!|fr()[]-\"`", std::string_view(&a, 1))) return 0.3;
    if (c == 'm' || c == 'w' || c == 'M' || c == 'W') return 0.85;
    if (c >= 'A' && c <= 'Z') return 0.7;
  }
  return 0.5;
}

std::optional<TypeSize> ocr_type_size(const pdf::StructuredLine& line) {
  if (!line.bbox || !(line.bbox->height > 0.0) || !(line.bbox->width > 0.0)) return std::nullopt;
  std::string_view t = trim_view(line.normalized_text);
  bool tall = false, deep = false;
  double advance = 0.0;
  std::size_t i = 0;
  while (i < t.size()) {
    const char32_t c = next_code_point(t, i);
    if (c < 0x80) {
      tall = tall || is_tall_ascii(static_cast<char>(c));
      deep = deep || is_deep_ascii(static_cast<char>(c));
    } else if (is_letter(c)) {
      tall = true;  // capitals and accented letters reach above the small letters
    }
    advance += advance_of(c);
  }
  if (advance <= 0.0) return std::nullopt;
  const double share = tall && deep ? 0.95 : (tall || deep) ? 0.72 : 0.5;
  return TypeSize{line.bbox->height / share, line.bbox->width / advance};
}

// `a` is set clearly smaller than `b` (an author line under a title is about five sixths of its
// type or less): both measures say so, or the widths alone say so clearly. Line boxes of names set
// side by side share one height, so the height alone never decides.
bool smaller_type(const TypeSize& a, const TypeSize& b) {
  return (a.by_height < 0.88 * b.by_height && a.by_width < 0.9 * b.by_width) || a.by_width < 0.8 * b.by_width;
}
bool same_type(const TypeSize& a, const TypeSize& b) { return !smaller_type(a, b) && !smaller_type(b, a); }
// The same type by at least one measure with little doubt: what a line shaped like a name
// ("Time Series", "Lasso Estimators") needs to continue a title.
bool surely_same_type(const TypeSize& a, const TypeSize& b) {
  return same_type(a, b) && std::max(a.by_height / b.by_height, a.by_width / b.by_width) >= 0.95;
}

// `next` stands right under `above`: its top at most about a line's height below the other's foot.
bool stands_right_under(const pdf::BBox& above, const pdf::BBox& next) {
  return next.y > above.y && next.y - (above.y + above.height) <= 1.2 * std::max(above.height, next.height);
}

bool has_two_letters_in_a_row(std::string_view l) {
  // Bytes of multi-byte UTF-8 characters count as letters: accented letters are.
  auto letter = [](unsigned char c) { return c >= 0x80 || std::isalpha(c) != 0; };
  for (std::size_t i = 1; i < l.size(); ++i)
    if (letter(static_cast<unsigned char>(l[i - 1])) && letter(static_cast<unsigned char>(l[i]))) return true;
  return false;
}

// Fewer than three letters, or no two in a row: ascenders or descenders split off a large line
// and read as signs ("1", "C1:", a stray ideograph), specks.
bool is_noise_line(std::string_view l) {
  std::size_t letters = 0;
  std::size_t i = 0;
  while (i < l.size())
    if (is_letter(next_code_point(l, i))) ++letters;
  return letters < 3 || !has_two_letters_in_a_row(l);
}

struct OcrLineView {
  std::string_view text;  // trimmed, leading marks dropped
  std::vector<std::string_view> words;
  std::optional<TypeSize> size;
  const pdf::BBox* box = nullptr;
  bool noise = false;  // is_noise_line
};

bool is_short_line(const OcrLineView& v) { return char_count(v.text) < 15 || v.words.size() < 3; }

// A line no title runs into, whatever its type: a banner, an affiliation, an e-mail, a version,
// running or date line.
bool ends_title_by_content(std::string_view l) {
  return is_journal_boilerplate_line(l) || is_affiliation_line(l) || has_email_address(l) || contains(l, "@") ||
         is_running_or_version_line(l);
}

// An address: a university, department, faculty or institute named with "of" right after it or a
// comma later in the line ("Department of Statistics, University of Oslo"), or a school or college
// of something. Words that only begin like one ("Institutional") are none.
bool is_address_line(std::string_view l) {
  const std::string u = ascii_upper(l);
  const auto words = split_words(u);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view w = trim_view(strip_trailing_punctuation(words[k]));
    const bool of_next = k + 1 < words.size() && words[k + 1] == "OF";
    const bool comma_later = u.find(',', static_cast<std::size_t>(words[k].data() - u.data())) != std::string::npos;
    if (equals_any(w, {"UNIVERSITY", "UNIVERSIT\xC3\x84T", "UNIVERSIT\xC3\xA9", "UNIVERSIDAD", "UNIVERSIT\xC3\xA0",
                       "UNIVERSITAT", "DEPARTMENT", "FACULTY", "INSTITUTE", "INSTITUT"}) &&
        (of_next || comma_later))
      return true;
    if (equals_any(w, {"SCHOOL", "COLLEGE"}) && of_next) return true;
  }
  return false;
}

// A line that never starts a title: those above, addresses, author lines and lines of personal
// names.
bool never_starts_title(std::string_view l) {
  return ends_title_by_content(l) || is_address_line(l) || is_author_list_line(l) || has_numbered_author_marks(l) ||
         is_personal_name_line(l);
}

}  // namespace

std::vector<pdf::StructuredLine> ocr_lines_from_text(std::string_view text) {
  std::vector<pdf::StructuredLine> out;
  for (auto line : split_lines(text)) {
    pdf::StructuredLine l;
    l.raw_text = std::string(line);
    l.normalized_text = std::string(line);
    l.source_type = pdf::TextSourceType::ocr;
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<std::string> title_from_leading_lines(std::string_view text) {
  return title_from_ocr_lines(ocr_lines_from_text(text));
}

namespace {

struct OcrTitle {
  std::string text;
  // A title of two or three words whose type alone makes it one: larger than every line of the
  // band that could be a title, and larger than the line under it.
  bool short_by_type = false;
};

// The end of a title line after its footnote marks: colons, stars, daggers, and a mark letter or
// number glued to the last word with a closing parenthesis ("Linebreaka)") where none opens.
std::string_view without_closing_marks(std::string_view text) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    text = trim_view(text);
    for (std::string_view mark : {":", "*", "\u2020", "\u2021", "\u00a7", "#"})
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        stripped = true;
      }
    if (text.ends_with(')') && !contains(text, "(")) {
      const std::size_t space = text.find_last_of(' ');
      const std::string_view w = text.substr(space == std::string_view::npos ? 0 : space + 1);
      const auto c = [&](std::size_t from_end) { return static_cast<unsigned char>(w[w.size() - from_end]); };
      if (w.size() >= 5 && (std::islower(c(2)) || std::isdigit(c(2))) && std::isalpha(c(3))) {
        text.remove_suffix(2);
        stripped = true;
      }
    }
  }
  return trim_view(text);
}

std::optional<OcrTitle> ocr_title(const std::vector<pdf::StructuredLine>& lines) {
  std::vector<OcrLineView> views;
  for (std::size_t k = 0; k < lines.size() && k < 18; ++k) {
    OcrLineView v;
    v.text = trim_view(drop_leading_non_alphanumeric(trim_view(lines[k].normalized_text)));
    v.words = split_words(v.text);
    v.size = ocr_type_size(lines[k]);
    if (lines[k].bbox) v.box = &*lines[k].bbox;
    v.noise = is_noise_line(v.text);
    views.push_back(std::move(v));
  }
  // The lines' texts, for the evidence the lines around a line of names give.
  std::vector<std::string_view> texts;
  for (const auto& v : views) texts.push_back(v.noise ? std::string_view() : v.text);
  auto starts_no_title = [&](std::size_t k) { return never_starts_title(views[k].text) || reads_as_byline(texts, k); };
  auto title_like = [&](std::size_t k) {
    const OcrLineView& v = views[k];
    return !v.noise && !is_short_line(v) && !starts_no_title(k);
  };
  auto in_type_under = [](const OcrLineView& above, const OcrLineView& v) {
    return above.size && v.size && above.box && v.box && same_type(*above.size, *v.size) &&
           stands_right_under(*above.box, *v.box);
  };
  // The next line after `k` that is not noise.
  auto next_line = [&](std::size_t k) -> const OcrLineView* {
    for (std::size_t j = k + 1; j < views.size(); ++j)
      if (!views[j].noise) return &views[j];
    return nullptr;
  };
  // A later line that could be a title, set in larger type than `v`: `v` is not the title's start.
  auto larger_title_line_follows = [&](std::size_t k) {
    if (!views[k].size) return false;
    for (std::size_t j = k + 1; j < views.size(); ++j)
      if (title_like(j) && views[j].size && smaller_type(*views[k].size, *views[j].size)) return true;
    return false;
  };

  std::vector<std::string> taken;
  std::size_t taken_bytes = 0;
  const OcrLineView* first = nullptr;  // the title's first line: its type is the title's
  const OcrLineView* previous = nullptr;
  const OcrLineView* passed_over = nullptr;  // the last banner, running or version line passed over
  bool short_by_type = false;
  auto take = [&](const OcrLineView& v) {
    taken.emplace_back(v.text);
    taken_bytes += v.text.size();
    if (!first) first = &v;
    previous = &v;
    return taken.size() > 3 || taken_bytes > 180;
  };
  for (std::size_t k = 0; k < views.size(); ++k) {
    const OcrLineView& v = views[k];
    std::string_view l = v.text;
    const auto& words = v.words;
    if (v.noise) continue;
    if (taken.empty()) {
      // Lines in the type of a banner, running or version line right above them continue it
      // ("Proceedings of the ASME 2023" / "International Mechanical Engineering Congress").
      if (passed_over && in_type_under(*passed_over, v)) {
        passed_over = &v;
        continue;
      }
      if (starts_no_title(k)) {
        if (ends_title_by_content(l)) passed_over = &v;
        continue;
      }
      if (larger_title_line_follows(k)) continue;
      if (is_short_line(v)) {
        const OcrLineView* next = next_line(k);
        // A short first line in the type of the title line right under it is the title's start
        // ("Extensions" above "How to Handle Custom File Formats").
        const bool starts_title = next && in_type_under(v, *next) &&
                                  title_like(static_cast<std::size_t>(next - views.data())) && char_count(l) >= 4;
        // Two or three words in a type larger than the line under them and than any line that
        // could be a title ("xts FAQ").
        const bool alone_by_type = !starts_title && words.size() >= 2 && words.size() <= 3 && next && v.size &&
                                   next->size && smaller_type(*next->size, *v.size) && !is_personal_name_line(l) &&
                                   !reads_as_byline(texts, k);
        if (!starts_title && !alone_by_type) continue;
        if (alone_by_type) {
          take(v);
          short_by_type = true;
          break;
        }
      }
      if (take(v)) break;
      continue;
    }
    // The title's type decides where lines have boxes.
    if (first->size && v.size && previous->box && v.box) {
      if (smaller_type(*v.size, *first->size)) break;
      const bool name_shaped = words.size() >= 2 && words.size() <= 3 &&
                               std::all_of(words.begin(), words.end(),
                                           [](std::string_view w) { return is_upper_case_char(first_char(w)); });
      if ((name_shaped ? surely_same_type(*v.size, *first->size) : same_type(*v.size, *first->size)) &&
          stands_right_under(*previous->box, *v.box)) {
        // A line of names in the title's type under a whole title is its byline.
        if (never_starts_title(l) || (is_name_list_line(l) && !ends_with_connector_word(previous->text) &&
                                      !previous->text.ends_with(':')))
          break;
        if (take(v)) break;
        continue;
      }
    }
    bool last = false;
    if (words.size() == 2 && is_upper_case_char(first_char(words[0])) && is_upper_case_char(first_char(words[1])))
      break;
    if (contains(ascii_upper(l), "UNIVERSITY") || is_title_stop_line(l) || is_name_list_line(l) ||
        has_name_with_initial(l) || is_running_or_version_line(l))
      break;
    if (is_journal_boilerplate_line(l) || is_affiliation_line(l) || is_prose_sentence(l)) break;
    // A line that starts in lower case continues a title set in sentence case, however short
    // ("least squares representations of linear mixed", "models").
    if (is_lower_case_char(first_char(l))) {
      if (take(v)) break;
      continue;
    }
    // A short line after the title either closes it with one word or ends it.
    if (is_short_line(v)) {
      if (!is_closing_title_word(l)) break;
      last = true;
    }
    if (!last) {
      std::size_t capitalised = 0;
      for (auto w : words)
        if (is_upper_case_char(first_char(w))) ++capitalised;
      if (capitalised < 2 || is_author_list_line(l)) break;
    }
    if (take(v) || last) break;
  }
  if (taken.empty()) return std::nullopt;
  std::string joined = join_lines(taken, " ");
  for (std::size_t at; (at = joined.find(": :")) != std::string::npos;) joined.replace(at, 3, ": ");
  const std::string_view result = without_closing_marks(joined);
  if (short_by_type ? plausible_title(result, true) : is_plausible_title(result))
    return OcrTitle{std::string(result), short_by_type};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> title_from_ocr_lines(const std::vector<pdf::StructuredLine>& lines) {
  auto title = ocr_title(lines);
  if (!title || !is_plausible_title(title->text)) return std::nullopt;
  return std::move(title->text);
}

namespace {

// The choice of choose_document_title, or nothing where it falls back.
std::optional<std::string> chosen_document_title(const std::optional<std::string>& heuristic,
                                                 const std::optional<std::string>& info,
                                                 const std::optional<std::string>& second, std::string_view window) {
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
  return std::nullopt;
}

}  // namespace

std::string choose_document_title(const std::optional<std::string>& heuristic, const std::optional<std::string>& info,
                                  const std::optional<std::string>& second, std::string_view window,
                                  std::string_view fallback) {
  return chosen_document_title(heuristic, info, second, window).value_or(std::string(fallback));
}

TitleAndAbstract choose_title_and_abstract(const TitleSources& sources) {
  const std::string text = join_lines(sources.pages, "\n\n");
  std::vector<std::string> title_pages;
  for (const auto& page : sources.pages)
    if (!is_contents_page(page)) title_pages.push_back(page);
  const std::string title_text =
      title_pages.size() == sources.pages.size() ? text : join_lines(title_pages, "\n\n");
  // A title found in plain text never runs on into the smaller type after it.
  auto cut_at_drop = [&](std::optional<std::string> title) {
    if (title && sources.first_page) title = cut_title_at_font_drop(*title, sources.first_page->lines);
    return title;
  };
  const std::string author_metadata = sources.info_author.value_or(std::string());
  const std::optional<std::string> h = cut_at_drop(extract_title(title_text, author_metadata));
  const std::optional<std::string> a = extract_abstract(text);

  std::vector<std::string> window_pages;
  for (std::size_t k = 0; k < sources.pages.size() && k < 3 && window_pages.size() < 2; ++k)
    if (!utils::is_blank(sources.pages[k])) window_pages.push_back(sources.pages[k]);
  const std::string window = join_lines(window_pages, "\n");

  const auto& info = sources.info_title;
  // The title block of the first page, when plausible, is the title; the other sources then only
  // matter for the abstract.
  const std::optional<std::string> title_block = title_block_without_byline(
      sources.first_page ? sources.first_page->title_block : std::nullopt, author_metadata);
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
      if (!is_contents_page(*e)) x = cut_at_drop(extract_title(*e, author_metadata));
      if (x) a2 = extract_abstract(*e);
    }
  }
  std::optional<std::string> o;
  bool o_short_by_type = false;
  if (!block_title && !present_and_plausible(h) && !present_and_plausible(info) && !present_and_plausible(x) &&
      sources.cover_ocr_lines) {
    if (auto ocr = sources.cover_ocr_lines())
      if (auto title = ocr_title(*ocr)) {
        o = std::move(title->text);
        o_short_by_type = title->short_by_type;
      }
  }
  std::string combined = window;
  combined.push_back('\n');
  if (e) combined += *e;
  const std::optional<std::string> second = present_and_plausible(x) ? x : o;

  TitleAndAbstract out;
  std::optional<std::string> chosen = block_title ? title_block : chosen_document_title(h, info, second, combined);
  // A short cover title vetted by its type stands where no other source gives a title.
  if (!chosen && o && o_short_by_type && second == o) chosen = o;
  out.from_fallback = !chosen;
  out.title = chosen ? std::move(*chosen) : sources.fallback_title;
  if (abstract_fits(a, out.title)) {
    out.abstract = a;
  } else if (a2 && is_plausible_abstract(*a2)) {
    out.abstract = a2;
  }
  return out;
}

}  // namespace papyrel::metadata
