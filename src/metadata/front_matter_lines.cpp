#include "metadata/front_matter_lines.h"

#include <algorithm>

#include "metadata/text_terms.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;
using utils::next_code_point;

bool is_numbered_affiliation_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 12 || t.size() > 400) return false;
  std::size_t i = 0;
  char32_t c0 = next_code_point(t, i);
  if (!is_ascii_digit(c0) || i >= t.size()) return false;
  char32_t c1 = next_code_point(t, i);
  if (!is_letter(c1)) return false;
  std::string u = ascii_upper(t);
  return contains_any(u, {"UNIVERSITY", "INSTITUTE", "LABORATOR", "DEPARTMENT", "COLLEGE", "SCHOOL", "FACULTY",
                          "CENTER", "CENTRE", "ACADEMY OF SCIENCES", "USA.", "CHINA.", "KOREA.", "BERKELEY",
                          "E-MAIL", "E-MAIL:", "CONTRIBUTED EQUALLY"});
}

namespace {

// Labels of an article's or a document's kind, standing on a line of their own.
bool is_kind_label(const std::string& u) {
  return equals_any(u, {"REVIEW", "ARTICLE", "ARTICLES", "RESEARCH ARTICLE", "RESEARCH ARTICLES", "REVIEW ARTICLE",
                        "ORIGINAL ARTICLE", "RESEARCH PAPER", "ORIGINAL RESEARCH", "SHORT COMMUNICATION",
                        "COMMUNICATION", "LETTER", "EDITORIAL", "PERSPECTIVE", "MINI REVIEW", "TUTORIAL REVIEW",
                        "NEWS & VIEWS", "NEWS AND VIEWS", "ACCEPTED ARTICLE", "ARTICLE IN PRESS"});
}

// A report or preprint number: capitals and figures joined by hyphens, at least three parts and a
// figure among them ("ABC-PUB-21-123-T", "XY-TH-2020-07").
bool starts_with_report_number(std::string_view t) {
  static const utils::Regex re = fixed_regex(R"(^[A-Z][A-Z0-9]*(?:-[A-Z0-9]+){2,}\b)");
  auto m = re.find(t);
  return m && has_ascii_digit(t.substr(0, m->end));
}

// A citation of the paper itself: journal words, a volume, pages and the year in parentheses
// ("J. Stat. Softw. 12, 1-20 (2021)").
bool is_self_citation_line(std::string_view t) {
  static const utils::Regex re =
      fixed_regex(R"(^[A-Z][A-Za-z.&' ]{1,60}\s\d{1,4},?\s+[A-Za-z]?\d+(?:\s*[-\x{2013}]\s*[A-Za-z]?\d+)?\s*\((?:19|20)\d{2}\)\.?$)");
  return re.is_match(t);
}

}  // namespace

bool is_journal_boilerplate_line(std::string_view line) {
  LineView l(line);
  const auto& t = l.t;
  const auto n = l.n;
  const auto& u = l.u;
  const std::size_t w = count_words(t);
  const std::size_t commas = count_char(t, ',');
  // Nothing to read.
  if (n == 0) return true;
  // An article's or a document's kind on a line of its own ("Research Article", "研究论文", "Software
  // Manual"), or such a label with a link after it.
  if (n == 12 && equals_any(t, {"研究论文", "学术论文", "原创研究", "综述论文"})) return true;
  if (is_kind_label(u) || is_document_kind_line(t)) return true;
  if (n >= 8 && n < 60 && u.starts_with("ARTICLE ") && contains(u, "HTTPS://DOI")) return true;
  // An article-type label opening a running head ("Tutorial Review ...", "Communication ... et al").
  if (n < 200 && u.starts_with("TUTORIAL REVIEW ")) return true;
  if (u.starts_with("COMMUNICATION ") && (contains(u, " ET AL") || commas >= 2)) return true;
  // A series' name heading the page ("... Transactions on ...").
  {
    const auto words = split_words(u);
    if (words.size() >= 3 && (words[0] == "TRANSACTIONS" || words[1] == "TRANSACTIONS") &&
        (words[0] == "TRANSACTIONS" ? words[1] : words[2]) == "ON")
      return true;
  }
  // A repository's or a journal's banner ("... Archive", "Journal homepage: ...", a journal's
  // manuscript line, a submission banner, "Contents lists available at ...").
  if (u.ends_with(" ARCHIVE") && w <= 6) return true;
  if (u.ends_with(" SUBMISSION") && w <= 6) return true;
  if (u.starts_with("JOURNAL HOMEPAGE:") || u.starts_with("CONTENTS LISTS AVAILABLE AT ")) return true;
  // A section label set letter-spaced.
  if (u == "A R T I C L E I N F O") return true;
  if (contains(u, "MANUSCRIPT NO.") || (u.starts_with("JOURNAL OF ") && contains(u, "MANUSCRIPT"))) return true;
  // A running banner in fields parted by bars (journal, volume, date).
  if (n < 160 && contains(t, " | ") && has_ascii_digit(t)) return true;
  // A publication or acceptance note, or the editor's placeholder for one.
  if (u.starts_with("PUBLISHED AS A ") && contains_any(u, {" PAPER ", " ARTICLE "})) return true;
  if (contains(u, "THIS MANUSCRIPT HAS BEEN ACCEPTED") || contains(u, "UNEDITED VERSION")) return true;
  if (contains(u, "PEER REVIEW") && contains_any(u, {"PUBLISH", "REPORT"})) return true;
  if (contains(u, "(WILL BE INSERTED BY THE EDITOR)") || u.starts_with("CHECK FOR UPDATES")) return true;
  if ((n < 50 && u.starts_with("ARTICLE IN PRESS")) || u.starts_with("ACCEPTED ARTICLE ")) return true;
  // A link, an identifier or a cover page's pointer to the publication: web addresses, DOIs, preprint
  // and report numbers.
  if (n < 80 && (contains(u, "WWW.") || starts_with_any(u, {"HTTP://", "HTTPS://"}))) return true;
  if (u.starts_with("SEE ") && contains_any(u, {"HTTP://", "HTTPS://", "WWW."})) return true;
  if (contains(u, "DOI:") && count_ascii_digit_bytes(u) > 7) return true;
  if ((n < 120 && u.starts_with("DOI:")) || (n < 120 && (contains(u, kDoiDomainUpper) || contains(u, "HTTPS://DOI"))))
    return true;
  if (n < 80 && (u.starts_with("ARXIV:") || starts_with_report_number(t))) return true;
  // A typesetting or submission note ("Prepared for submission to ...", "Typeset using ...").
  if (starts_with_any(u, {"PREPARED FOR SUBMISSION TO ", "TYPESET USING "})) return true;
  // Dates of receipt and acceptance, and how to cite the paper.
  if (contains(u, "RECEIVED:") && contains(u, "ACCEPTED:")) return true;
  if (starts_with_any(u, {"RECEIVED:", "ACCEPTED:", "HOW TO CITE:", "CITE THIS:", "CITE THIS ARTICLE AS:"})) return true;
  // A copyright line.
  if (contains(u, "THIS JOURNAL IS ©") || (n < 120 && (u.starts_with("©") || u.starts_with("(C) ")))) return true;
  // A citation of the paper or of the journal: journal words with volume, pages and year, a short
  // "Journal, Vol." line, "Author et al., Journal ...".
  if (is_self_citation_line(t)) return true;
  if (n < 50 && commas >= 1 && count_char(t, '.') >= 2 && w <= 8) return true;
  if (contains(u, " ET AL.") && (contains(first_chars(t, 25), ",") || contains_any(u, {"CITE THIS ARTICLE", kDoiDomainUpper})))
    return true;
  if (u.starts_with("SEE ") && contains(u, " ET AL")) return true;
  // A heading marked with a square, as some journals set their section headings.
  if (starts_with_any(u, {"■ ", "\u25AA "})) return true;
  // Author and affiliation lines: a numbered affiliation, names with a mark joined by "and", long
  // comma lists, "&" lists with numbers, a company's name.
  if (is_numbered_affiliation_line(t)) return true;
  if (n <= 69 && contains(t, "*") && contains(u, " AND ")) return true;
  if (commas >= 4 && n < 220) return true;
  if (n < 100 && contains(u, " & ") && (count_ascii_digit_bytes(t) > 0 || (commas >= 1 && w < 13))) return true;
  if (n < 120 && (contains_any(u, {" INC ", " LTD "}) || ends_with_any(u, {" INC", " LTD", " CORP"}))) return true;
  return false;
}

bool is_document_kind_line(std::string_view line) {
  // A document's kind, alone on its line: "Software Manual", "Vignette", "Technical Report",
  // "User's Guide", "Working Paper No. 12". Such a line stands above or below a title and is never
  // one.
  static const utils::Regex re = fixed_regex(
      R"(^(?i:(?:(?:software|user'?s?|reference|package|programmer'?s?|installation|technical|research|working|discussion|white|lecture|course|student|teaching|r)\s+)?(?:manual|guide|vignette|documentation|report|paper|notes?|tutorial|handbook|memorandum))(?:\s+(?i:no\.?|nr\.?|number|series))?(?:\s*[\d./-]+)?\s*[.:]?$)");
  const std::string_view t = trim_view(line);
  return !t.empty() && count_words(t) <= 5 && re.is_match(t);
}

bool is_byline(std::string_view line) {
  // "by Gregory R. Warnes", "By A. Smith and B. Jones": the authors under a title, introduced by
  // "by".
  const std::string_view t = trim_view(line);
  if (t.size() < 5 || !(t.starts_with("by ") || t.starts_with("By ") || t.starts_with("BY "))) return false;
  const std::string_view rest = trim_view(t.substr(3));
  const auto words = split_words(rest);
  if (words.size() < 2 || words.size() > 16) return false;
  std::size_t names = 0;
  for (auto w : words) {
    const std::string lower = ascii_lower(strip_chars(w, U",;*†‡"));
    if (lower == "and" || lower == "&" || lower.empty()) continue;
    const std::string_view core = without_leading_unmapped(strip_chars(w, U",;*†‡0123456789"));
    if (core.empty() || !is_upper_case_char(first_char(core))) return false;
    ++names;
  }
  return names >= 2;
}

bool is_contents_line(std::string_view line) {
  // An entry of a table of contents: a dot leader (dots in a row, or spaced out) running to a page
  // number, or a numbered section heading ending in its page number ("2.1 Methods ........ 4",
  // "3 Results 12").
  const std::string_view t = trim_view(line);
  if (t.empty()) return false;
  static const utils::Regex leader = fixed_regex(R"((?:\.{4,}|(?:\.\s){3,}|\x{2026}{2,}|(?:\x{2026}\s?){2,}))");
  if (leader.is_match(t)) return true;
  static const utils::Regex numbered = fixed_regex(R"(^\d+(?:\.\d+)+\.?\s+\S.*\s\d{1,4}$)");
  return numbered.is_match(t);
}

bool is_contents_page(std::string_view page) {
  std::size_t lines = 0;
  std::size_t entries = 0;
  for (auto line : split_lines(page)) {
    if (trim_view(line).empty()) continue;
    ++lines;
    if (is_contents_line(line)) ++entries;
  }
  return entries >= 3 || (entries >= 1 && entries * 5 >= lines * 2);
}

bool is_affiliation_line(std::string_view line) {
  LineView l(line);
  const auto& t = l.t;
  const auto n = l.n;
  const auto& u = l.u;
  if (n == 0 || n > 200) return false;
  const std::size_t commas = count_char(t, ',');
  if (contains_any(u, {"UNIVERSITY", "INSTITUTE"}) && (contains(u, "LABORATORY") || commas >= 2)) return true;
  if (u == "CHINESE ACADEMY OF SCIENCES") return true;
  if (u.starts_with("CENTER FOR ") && contains(u, "INSTITUTE OF ")) return true;
  if (n < 120 && contains(u, "NATIONAL INSTITUTE FOR")) return true;
  if (n < 80 && contains(u, "ACADEMY OF SCIENCES") && !contains(t, ":")) return true;
  if (n < 120 && contains(u, "INSTITUTE OF") && (t.ends_with('.') || contains(u, "UNIVERSITY"))) return true;
  if (t.ends_with('.')) {
    auto comma = t.rfind(',');
    std::string_view p = trim_view(comma == std::string_view::npos ? t : t.substr(comma + 1));
    if (p.size() >= 4 && p.size() <= 30 && count_words(p) <= 3 &&
        all_chars(p, [](char32_t c) { return is_letter(c) || c == '.' || c == ' '; })) {
      std::string lower = utils::to_lower(p);
      if (equals_any(lower, {"usa.", "japan.", "china.", "korea.", "india.", "france.", "canada.", "taiwan.",
                             "germany.", "australia.", "singapore."}) ||
          lower.ends_with(" republic."))
        return true;
    }
  }
  return false;
}

bool has_author_mark(std::string_view text) {
  return contains_any(text, {"#", "†", "‡", "§", "*"});
}

namespace {

std::size_t count_author_marks(std::string_view t) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = next_code_point(t, i);
    if (c == '#' || c == '*' || c == U'§' || c == U'†' || c == U'‡') ++n;
  }
  return n;
}

bool is_name_word(std::string_view w, bool allow_dot) {
  if (w.empty() || !is_upper_case_char(first_char(w))) return false;
  return all_chars(w, [&](char32_t c) { return is_letter(c) || c == '-' || c == '\'' || (allow_dot && c == '.'); });
}

}  // namespace

bool is_author_list_line(std::string_view line) {
  std::string prepared;
  prepared.reserve(line.size());
  {
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t at = i;
      char32_t c = next_code_point(line, i);
      if (c == U'\u2217')
        prepared.push_back(' ');
      else
        prepared.append(line.substr(at, i - at));
    }
  }
  std::string_view t = trim_view(prepared);
  const std::size_t n = t.size();
  if (n == 0) return false;
  std::string_view t2 = t;
  while (!t2.empty() && t2.back() == '.') t2.remove_suffix(1);
  std::string u = ascii_upper(t);

  // 1. Two named pairs: "Alice Smith and Bob Jones."
  if (t.ends_with('.')) {
    auto words = split_words(t2);
    if (words.size() == 5 && ascii_lower(words[2]) == "and") {
      bool ok = true;
      for (std::size_t k : {0u, 1u, 3u, 4u})
        if (!is_name_word(words[k], false)) ok = false;
      if (ok) return true;
    }
  }
  // 2. Han names separated by commas.
  if (char_count(t) <= 60 && (contains(t, ",") || contains(t, "，"))) {
    auto pieces = split_comma_pieces(t, true);
    if (pieces.size() >= 2 && pieces.size() <= 10) {
      bool ok = true;
      for (auto piece : pieces) {
        std::size_t chars = 0;
        std::size_t i = 0;
        while (i < piece.size() && ok) {
          char32_t c = next_code_point(piece, i);
          if (is_white_space(c)) continue;
          ++chars;
          if (!is_cjk_ideograph(c)) ok = false;
        }
        if (chars < 2 || chars > 4) ok = false;
        if (!ok) break;
      }
      if (ok) return true;
    }
  }
  // 3. An e-mail address.
  if (contains(t, "@")) return true;
  // 4. Marked names.
  if (n < 120 && has_author_mark(t) &&
      (contains(t, ",") || contains(t, "，") || contains(u, " AND ") || count_author_marks(t) >= 2))
    return true;
  // 5. Plus marks.
  if (n < 100 && (contains(t, " +,") || t.ends_with('+') || t.ends_with(",+"))) return true;
  // 6. A line of names broken after a comma.
  if (n <= 89 && t.ends_with(',')) {
    auto words = split_words(t);
    if (words.size() >= 2 && words.size() <= 12 && count_capitalised_tokens(words) >= 2) return true;
  }
  // 7. Comma-separated names.
  if (n <= 79) {
    auto pieces = split_comma_pieces(t, false);
    if (pieces.size() >= 2 && pieces.size() <= 6) {
      bool ok = true;
      for (auto piece : pieces) {
        auto words = split_words(piece);
        if (words.empty() || words.size() > 3) {
          ok = false;
          break;
        }
        for (auto w : words) {
          auto s = strip_chars(w, U"#*+†");
          if (s.size() < 1 || s.size() > 18 || !is_name_word(s, true)) {
            ok = false;
            break;
          }
        }
        if (!ok) break;
      }
      if (ok) return true;
    }
  }
  // 8. Names with "and" and at least two commas.
  if (n <= 79 && count_char(t, ',') >= 2 && contains(u, " AND ")) {
    auto words = split_words(t);
    if (words.size() >= 3) {
      bool ok = true;
      for (auto w : words)
        if (!all_chars(w, [](char32_t c) { return is_letter(c) || c == ',' || c == '.' || c == '&'; })) ok = false;
      if (ok) return true;
    }
  }
  // 9. A byline: the names introduced by "by".
  if (is_byline(t)) return true;
  return false;
}

bool has_numbered_author_marks(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 20 || t.size() > 200) return false;
  auto words = split_words(t);
  if (words.size() < 4) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  for (auto w : words) {
    auto s = strip_chars(w, U"*,.†‡");
    if (s.empty()) continue;
    if (is_ascii_digit(static_cast<unsigned char>(s.front()))) {
      ++i;
      if (s.size() <= 2 && all_chars(s, is_ascii_digit)) ++j;
    } else if (is_ascii_digit(static_cast<unsigned char>(s.back()))) {
      ++i;
    }
  }
  return i >= 2 || (j >= 1 && words.size() <= 8 && t.size() < 90);
}

std::size_t count_ascii_digits(std::string_view text) { return count_ascii_digit_bytes(text); }

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t count_capitalised_tokens(const std::vector<std::string_view>& words) {
  std::size_t n = 0;
  for (auto w : words) {
    auto s = strip_chars(w, U"#*,†‡");
    if (s.empty()) continue;
    if (!is_upper_case_char(first_char(s))) continue;
    std::size_t letters = 0;
    std::size_t i = 0;
    while (i < s.size())
      if (is_letter(next_code_point(s, i))) ++letters;
    if (letters > 1) ++n;
  }
  return n;
}

std::vector<std::string_view> split_comma_pieces(std::string_view text, bool fullwidth_too) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    auto piece = trim_view(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
  };
  while (i < text.size()) {
    if (text[i] == ',') {
      flush(i);
      start = ++i;
    } else if (fullwidth_too && text.compare(i, 3, "，") == 0) {
      flush(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  return pieces;
}

}  // namespace papyrel::metadata
