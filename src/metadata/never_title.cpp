#include "metadata/never_title.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "metadata/front_matter_lines.h"
#include "metadata/metadata.h"
#include "metadata/text_terms.h"
#include "metadata/title_shape.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::next_code_point;

namespace {

constexpr const char* kMonth =
    "(?:January|February|March|April|May|June|July|August|September|October|November|December|"
    "Jan\\.?|Feb\\.?|Mar\\.?|Apr\\.?|Jun\\.?|Jul\\.?|Aug\\.?|Sept?\\.?|Oct\\.?|Nov\\.?|Dec\\.?)";

const utils::Regex& day_date_regex() {
  static const utils::Regex re = fixed_regex(
      (std::string("\\b(?:") + kMonth + "\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(?:19|20)\\d{2}|\\d{1,2}(?:st|nd|rd|th)?\\s+" +
       kMonth + ",?\\s+(?:19|20)\\d{2}|(?:19|20)\\d{2}-[01]\\d-[0-3]\\d)\\b")
          .c_str());
  return re;
}

const utils::Regex& month_year_at_end_regex() {
  static const utils::Regex re = fixed_regex((std::string("\\b") + kMonth + ",?\\s+(?:19|20)\\d{2}\\W*$").c_str());
  return re;
}

const utils::Regex& month_year_at_start_regex() {
  static const utils::Regex re =
      fixed_regex((std::string("^\\W*(?:\\w+\\s+)?") + kMonth + ",?\\s+(?:19|20)\\d{2}\\b").c_str());
  return re;
}

const utils::Regex& trailing_date_regex() {
  static const utils::Regex re =
      fixed_regex((std::string("[\\s,;(]*(?:") + kMonth + "\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(?:19|20)\\d{2}|\\d{1,2}\\s+" +
             kMonth + ",?\\s+(?:19|20)\\d{2}|" + kMonth + ",?\\s+(?:19|20)\\d{2}|(?:19|20)\\d{2}-[01]\\d-[0-3]\\d)\\)?\\W*$")
                .c_str());
  return re;
}

}  // namespace

bool is_code_prompt_line(std::string_view line) {
  static const utils::Regex re = fixed_regex("^(?:[A-Za-z]{1,8}>|>{1,3}|\\$|\\+|In \\[\\d*\\]:)\\s");
  return re.is_match(trim_view(line));
}

bool is_caption_line(std::string_view line) {
  static const utils::Regex re = fixed_regex(
      "^(?i:figure|fig\\.|table|tab\\.|listing|algorithm|scheme|chart|plate|exhibit)\\s*[A-Z]?\\d+(?:\\.\\d+)*"
      "(?:\\s*[:.|]|\\s*$|\\s+[A-Z])");
  return re.is_match(trim_view(line));
}

bool is_theorem_label_line(std::string_view line) {
  static const utils::Regex re = fixed_regex(
      "^(?i:definition|theorem|lemma|proposition|corollary|remark|example|exercise|assumption|conjecture|claim|"
      "axiom|problem|hypothesis)\\s+\\d+(?:\\.\\d+)*\\b");
  return re.is_match(trim_view(line));
}

bool has_calendar_date(std::string_view line) {
  std::string_view t = trim_view(line);
  return day_date_regex().is_match(t) || month_year_at_end_regex().is_match(t) ||
         month_year_at_start_regex().is_match(t);
}

bool is_date_line(std::string_view line) {
  std::string_view t = trim_view(line);
  return !t.empty() && count_words(t) <= 12 && has_calendar_date(t);
}

bool has_email_address(std::string_view line) {
  static const utils::Regex re = fixed_regex("[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+");
  return re.is_match(line);
}

bool is_title_stop_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty()) return false;
  const std::string u = ascii_upper(t);
  return is_author_list_line(t) || has_numbered_author_marks(t) || is_personal_name_line(t) || is_byline(t) ||
         is_affiliation_line(t) || is_numbered_affiliation_line(t) ||
         contains_any(u, {"UNIVERSIT", "INSTITUT", "DEPARTMENT", "LABORATOR", "COLLEGE", "FACULTY"}) ||
         contains(t, "@") || is_date_line(t);
}

std::string_view without_trailing_date(std::string_view line) {
  std::string_view t = trim_view(line);
  auto m = trailing_date_regex().find(t);
  if (!m) return t;
  return trim_view(t.substr(0, m->start));
}

namespace {

// Lower-case words that join the capitalised words of names and affiliations ("University of
// Wisconsin", "Ludwig van Beethoven", "Laboratoire de Physique") without making them prose.
bool is_name_particle(std::string_view lower) {
  return equals_any(lower, {"a",  "an",  "the", "of",  "for", "and", "or",  "at",  "in",  "on",  "to",  "as",
                            "de", "di",  "da",  "do",  "dos", "das", "del", "della", "der", "den", "des", "du",
                            "la", "le",  "les", "van", "von", "y",   "e",   "et",  "und", "zu",  "zur", "am",
                            "im", "ter", "ten", "bin", "al",  "el"});
}

// Words that make a run of lower-case words a clause rather than part of a name.
bool is_finite_verb(std::string_view lower) {
  return equals_any(lower, {"is",       "are",      "was",      "were",     "be",       "been",      "being",
                         "has",      "have",     "had",      "can",      "cannot",   "could",     "will",
                         "would",    "may",      "might",    "must",     "shall",    "should",    "does",
                         "do",       "did",      "contains", "provides", "allows",   "describes", "presents",
                         "gives",    "uses",     "shows",    "makes",    "includes", "requires",  "offers",
                         "discusses", "introduces", "implements", "illustrates", "explains"});
}

// A finite verb, or a participle ("accompanied", "obtaining") when `participles` holds.
bool is_verb_like(std::string_view lower, bool participles) {
  if (is_finite_verb(lower)) return true;
  return participles && lower.size() >= 5 && (lower.ends_with("ed") || lower.ends_with("ing"));
}

enum class WordKind { neutral, particle, lower, capitalised };

struct LineWord {
  std::string_view core;  // without the punctuation around it
  std::string lower;      // ASCII-lower copy of the core
  WordKind kind = WordKind::neutral;
};

std::string_view strip_non_alphanumeric(std::string_view word) {
  while (!word.empty()) {
    std::size_t i = 0;
    if (is_alphanumeric_char(next_code_point(word, i))) break;
    word.remove_prefix(i);
  }
  while (!word.empty()) {
    std::size_t start = word.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (is_alphanumeric_char(next_code_point(word, i))) break;
    word.remove_suffix(word.size() - start);
  }
  return word;
}

std::vector<LineWord> classify_words(std::string_view t) {
  std::vector<LineWord> out;
  for (auto w : split_words(t)) {
    LineWord word;
    word.core = strip_non_alphanumeric(w);
    word.lower = ascii_lower(word.core);
    const char32_t first = first_char(word.core);
    const bool acronym = !word.core.empty() && word.core.size() <= 4 &&
                         std::all_of(word.core.begin(), word.core.end(),
                                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
    // Acronyms and initials ("R", "ETH", "GPU") stand inside clauses and names alike.
    if (word.core.empty() || contains(w, "@") || contains(w, "://") || !is_letter(first) || acronym) {
      word.kind = WordKind::neutral;
    } else if (is_upper_case_char(first)) {
      word.kind = WordKind::capitalised;
    } else if (is_name_particle(word.lower)) {
      word.kind = WordKind::particle;
    } else {
      word.kind = is_lower_case_char(first) ? WordKind::lower : WordKind::neutral;
    }
    out.push_back(std::move(word));
  }
  return out;
}

// "1.", "2)", "(3)": an item number of a list.
bool is_enumerator_token(std::string_view w) {
  std::string_view s = w;
  if (s.starts_with('(')) s.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  return digits >= 1 && digits <= 2 && s.size() == digits + 1 && (s.back() == '.' || s.back() == ')');
}

// "2", "3.1", "4.2.": a section number.
bool is_section_number_token(std::string_view w) {
  if (w.empty() || w.front() < '0' || w.front() > '9') return false;
  return all_chars(w, [](char32_t c) { return (c >= '0' && c <= '9') || c == '.'; }) && !contains(w, "..");
}

}  // namespace

namespace {

// The shapes of body text; `participles` lets "-ed" and "-ing" words make a clause, `majority`
// counts a line of more lower-case words than capitalised ones as body text.
bool body_text_shape(std::string_view line, bool participles, bool majority) {
  std::string_view t = trim_view(line);
  if (t.empty()) return false;
  const auto raw_words = split_words(t);
  const auto words = classify_words(t);

  // An item of a numbered list, or a numbered section heading.
  if (is_enumerator_token(raw_words[0]) && raw_words.size() >= 2) return true;
  if (raw_words.size() >= 2 && is_section_number_token(raw_words[0]) && is_upper_case_char(first_char(raw_words[1])) &&
      !contains(t, ",") && !contains_institution_or_lab_word(ascii_upper(t)))
    return true;
  if (std::count_if(raw_words.begin(), raw_words.end(), is_enumerator_token) >= 2) return true;
  // A caption standing in the line ("... Figure 1: Layout of papers.").
  static const utils::Regex caption_label = fixed_regex("\\b(?:Figure|Fig\\.|Table|Listing|Algorithm)\\s*\\d+(?:\\.\\d+)*\\s*[:.]");
  if (caption_label.is_match(t)) return true;

  // A run of lower-case words holding a verb: a clause.
  std::size_t run = 0;
  std::size_t run_content = 0;
  bool run_verb = false;
  std::size_t lower = 0;
  std::size_t capitalised = 0;
  for (const auto& w : words) {
    if (w.kind == WordKind::lower || w.kind == WordKind::particle) {
      ++run;
      if (w.kind == WordKind::lower) {
        ++run_content;
        ++lower;
        run_verb = run_verb || is_verb_like(w.lower, participles);
      }
      if (run >= 3 && run_content >= 2 && run_verb) return true;
    } else {
      if (w.kind == WordKind::capitalised) ++capitalised;
      if (w.kind != WordKind::neutral) {
        run = 0;
        run_content = 0;
        run_verb = false;
      }
    }
  }
  // More lower-case words than capitalised ones: words, not names.
  if (majority && lower > capitalised) return true;

  // More than a few comma-separated clauses.
  std::size_t clauses = 0;
  for (auto clause : split_comma_pieces(t, true)) {
    const auto clause_words = classify_words(clause);
    if (std::any_of(clause_words.begin(), clause_words.end(), [](const LineWord& w) { return w.kind == WordKind::lower; }))
      ++clauses;
  }
  return clauses > 3;
}

}  // namespace

bool is_body_text_line(std::string_view line) { return body_text_shape(line, true, true); }

bool is_clause_line(std::string_view line) { return body_text_shape(line, false, false); }

namespace {

// Particles that stand inside personal names only ("Ludwig van Beethoven", "Maria de Souza"),
// never inside a title's words.
bool is_surname_particle(std::string_view lower) {
  return equals_any(lower, {"de", "di", "da", "dos", "das", "del", "della", "der", "den", "des", "du", "la", "le",
                            "van", "von", "ter", "ten", "bin", "al", "el", "zu", "zur"});
}

// How a line of names is built: its groups of capitalised words and the marks that only names
// carry. Nothing when the line is not built like a list of names.
struct NameListShape {
  std::size_t groups = 0;
  bool comma_between = false;  // a comma or semicolon parts two groups
  bool marks = false;          // author marks or affiliation numbers on a name ("Smith1,2*")
  bool initials = false;       // "K.", "J.-P."
  bool particles = false;      // "van", "de"
};

std::optional<NameListShape> name_list_shape(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 5 || t.size() > 200) return std::nullopt;
  // Names are groups of two to four words (given names, initials, family name) between commas,
  // "and" and "&"; a group of one word ("Package Vignette and Errata") is no person.
  NameListShape shape;
  std::size_t in_group = 0;
  bool joined = false;
  auto close_group = [&] {
    if (in_group == 0) return true;
    ++shape.groups;
    const bool ok = in_group >= 2 && in_group <= 4;
    in_group = 0;
    return ok;
  };
  for (auto w : split_words(t)) {
    std::string_view s = w;
    // Author marks and affiliation numbers closing a name ("Smith1,2*", "Jones\u2020,").
    bool ends_group = false;
    bool comma = false;
    for (bool stripped = true; stripped && !s.empty();) {
      stripped = false;
      if (contains(",;", s.substr(s.size() - 1))) {
        ends_group = true;
        comma = true;
        s.remove_suffix(1);
        stripped = true;
      } else if (contains("*#+", s.substr(s.size() - 1)) || (s.back() >= '0' && s.back() <= '9')) {
        s.remove_suffix(1);
        shape.marks = true;
        stripped = true;
      }
      for (std::string_view mark : {"\u2020", "\u2021", "\u00a7", "\u2217"})
        if (s.ends_with(mark)) {
          s.remove_suffix(mark.size());
          shape.marks = true;
          stripped = true;
        }
    }
    const std::string lower = ascii_lower(s);
    if (lower == "and" || s == "&") {
      joined = true;
      if (!close_group()) return std::nullopt;
      continue;
    }
    if (!s.empty()) {
      const bool particle = is_name_particle(lower) && lower != "the" && lower != "of" && lower != "for" &&
                            lower != "a" && lower != "an" && lower != "in" && lower != "on" && lower != "to";
      if (particle) {
        shape.particles = shape.particles || is_surname_particle(lower);
      } else {
        s = without_leading_unmapped(s);
        if (!is_upper_case_char(first_char(s))) return std::nullopt;
        if (!all_chars(s, [](char32_t c) { return is_letter(c) || c == '-' || c == '\'' || c == '.' || c == U'\u2019'; }))
          return std::nullopt;
        if (s.ends_with('.') && char_count(s) <= 5) shape.initials = true;
        ++in_group;
      }
    }
    if (ends_group) {
      joined = true;
      if (in_group > 0 && comma) shape.comma_between = true;
      if (!close_group()) return std::nullopt;
    }
  }
  if (!close_group()) return std::nullopt;
  if (!joined || shape.groups < 2) return std::nullopt;
  return shape;
}

}  // namespace

bool is_name_list_line(std::string_view line) { return name_list_shape(line).has_value(); }

bool is_one_name_line(std::string_view line) {
  std::string_view t = trim_view(line);
  const auto words = split_words(t);
  if (words.size() < 2 || words.size() > 4 || contains_institution_or_lab_word(ascii_upper(t))) return false;
  for (auto w : words) {
    std::string_view s = without_leading_unmapped(strip_chars(w, U",;*#\u2020\u2021\u00a7\u22170123456789"));
    const std::string lower = ascii_lower(s);
    if (is_surname_particle(lower)) continue;
    if (s.empty() || !is_upper_case_char(first_char(s)) ||
        !all_chars(s, [](char32_t c) { return is_letter(c) || c == '-' || c == '\'' || c == '.' || c == U'\u2019'; }))
      return false;
  }
  return true;
}

namespace {

// The marks only names carry, on a line of the given shape.
bool personal_names(std::string_view line, const std::optional<NameListShape>& shape) {
  if (!shape) return is_byline(line);
  return shape->comma_between || shape->marks || shape->initials || shape->particles;
}

}  // namespace

bool is_personal_name_line(std::string_view line) { return personal_names(line, name_list_shape(line)); }

bool is_names_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty()) return false;
  const std::string_view names = without_trailing_date(t);
  for (std::string_view l : {t, names})
    if (!l.empty() && (is_name_list_line(l) || is_personal_name_line(l) || is_author_list_line(l) ||
                       has_numbered_author_marks(l) || is_one_name_line(l)))
      return true;
  return false;
}

bool repeats_author_metadata(std::string_view line, std::string_view author_metadata) {
  // A byline line holds at least half the names: metadata many times longer than any line of names
  // (or a hostile Author entry) is never repeated by one.
  if (author_metadata.size() > kMaxAuthorMetadataBytes) return false;
  // The words of names, compared without case and marks; "and" and initials left out.
  auto name_words = [](std::string_view text) {
    std::vector<std::string> out;
    for (auto w : split_words(text)) {
      std::string n = normalize_for_match(w);
      if (char_count(n) >= 2 && n != "and" && !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out.push_back(std::move(n));
    }
    return out;
  };
  const auto meta = name_words(author_metadata);
  const auto words = name_words(line);
  if (meta.size() < 2 || words.size() < 2) return false;
  std::size_t found = 0;
  for (const auto& w : words) {
    if (std::find(meta.begin(), meta.end(), w) == meta.end()) return false;
    ++found;
  }
  return found * 2 >= meta.size();
}

std::string_view without_trailing_author_names(std::string_view title, std::string_view author_metadata) {
  const std::string_view t = trim_view(title);
  if (author_metadata.empty()) return t;
  const auto words = split_words(t);
  // The longest run of closing words that repeats the metadata's names.
  for (std::size_t first = 2; first + 2 <= words.size(); ++first) {
    const std::string_view tail(words[first].data(), static_cast<std::size_t>(t.data() + t.size() - words[first].data()));
    if (repeats_author_metadata(tail, author_metadata))
      return trim_view(t.substr(0, static_cast<std::size_t>(words[first].data() - t.data())));
  }
  return t;
}

namespace {

// The nearest non-blank line before (after) line `i`, at most four lines away.
std::optional<std::string_view> neighbour(const std::vector<std::string_view>& lines, std::size_t i, bool after) {
  for (std::size_t step = 1; step <= 4; ++step) {
    if (after ? i + step >= lines.size() : step > i) break;
    const std::string_view t = trim_view(lines[after ? i + step : i - step]);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// A line that may stand as a title above a line of names: words of a phrase that is no banner,
// label, affiliation, author line, date, clause or heading.
bool stands_as_title(std::string_view t) {
  return count_words(t) >= 3 && char_count(t) >= 12 && is_upper_case_char(first_char(t)) &&
         !is_journal_boilerplate_line(t) && !is_title_stop_line(t) && !is_running_or_version_line(t) &&
         !is_clause_line(t) && !is_caption_line(t) && !is_contents_line(t);
}

}  // namespace

bool reads_as_byline(const std::vector<std::string_view>& lines, std::size_t i, std::string_view author_metadata) {
  if (i >= lines.size()) return false;
  const std::string_view t = trim_view(lines[i]);
  if (t.empty()) return false;
  // The line's own marks, or the names the document's metadata gives for its authors.
  const auto shape = name_list_shape(t);
  if (personal_names(t, shape) || is_author_list_line(t)) return true;
  if (!author_metadata.empty() && repeats_author_metadata(t, author_metadata)) return true;
  if (!shape) return false;
  // Two groups of capitalised words joined by "and" are a title or a byline alike: the lines
  // around decide. A title stands above its byline; a byline stands under a title, or above the
  // affiliation, e-mail or date that close an author block.
  const auto next = neighbour(lines, i, true);
  if (next && is_names_line(*next)) return false;
  const auto previous = neighbour(lines, i, false);
  if (previous && (ends_with_connector_word(*previous) || previous->ends_with(':'))) return false;
  if (previous && stands_as_title(*previous)) return true;
  return next && (is_title_stop_line(*next) || is_date_line(*next) || has_email_address(*next));
}

bool is_running_or_version_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty() || count_words(t) > 14) return false;
  if (is_date_line(t) || is_document_kind_line(t) || is_contents_line(t)) return true;
  static const utils::Regex version = fixed_regex("^(?i:version|ver\\.|release|revision|rev\\.)\\s*v?\\d|^v\\d+(?:\\.\\d+)+\\b");
  // A status line ("Preprint, under review", "Draft version February 26, 2021", "Technical Report
  // No. 12"), not a title that starts with the word ("Preprint Template for ...").
  static const utils::Regex status = fixed_regex(
      "^(?i:preprint|draft|working paper|technical report|tech\\. rep\\.?|discussion paper|research report)"
      "(?:\\s*[,.:;\u2013\u2014-]|\\s*$|\\s+(?i:no\\.?|nr\\.?|number|series|submitted|version|of|v?\\d))|"
      "^(?i:submitted to|accepted (?:for|in|at)|to appear in|in press|under review)\\b");
  // The banner of a journal or of proceedings ("Proceedings of the ASME 2023", "North-Western
  // European Journal of Mathematics", "For submission to The PracTeX Journal").
  static const utils::Regex banner =
      fixed_regex("^(?i:proceedings of|transactions on)\\b|\\bJournal of [A-Z]|\\bJournal$");
  // A volume, issue or page reference: "(2021) 13:121-142", "Vol. 12", "No. 2021-08", "pp. 1-20".
  static const utils::Regex reference = fixed_regex(
      "\\((?:19|20)\\d{2}\\)|\\b\\d+\\s*:\\s*\\d+\\s*(?:-|\u2013)\\s*\\d+|\\b(?i:vol\\.?|volume|no\\.|issue|pp\\.)\\s*\\d");
  return version.is_match(t) || status.is_match(t) || banner.is_match(t) || reference.is_match(t);
}

}  // namespace papyrel::metadata
