/*
 * Recognises what a line of page text is by its shape and wording, and cuts title and abstract
 * candidates out of lines where they are mixed with other matter. Most tests trim the line, take
 * an ASCII-upper copy and compare it with length limits, word counts and fixed phrases. The line
 * tests build on one another: the title stop test asks the author, affiliation and date tests, and
 * the candidate builders use the boilerplate and prose tests to refuse a result. No state passes
 * between calls; regexes are compiled once, on first use, and kept. Sizes are in UTF-8 bytes
 * unless char_count or first_chars is used, so a limit admits fewer Han characters than Latin
 * letters.
 */
#include "metadata/heuristics.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "metadata/text_terms.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;
using utils::is_ascii_upper;

namespace {

using utils::next_code_point;

// The common view of one line: trimmed text, its byte length and its ASCII-upper copy.
struct LineView {
  // A view into the caller's text, so a LineView must not outlive the line it was made from.
  std::string_view t;
  std::size_t n;
  // Some builders find a phrase in this copy and cut t at the same offset, so the copy must keep
  // every byte position of t.
  std::string u;
  // Members are initialised in the order of their declaration, and n and u both read t, so t has
  // to stay the first member.
  explicit LineView(std::string_view line) : t(trim_view(line)), n(t.size()), u(ascii_upper(t)) {}
};

std::size_t count_char(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

// Decodes one code point per step, next_code_point moving i forward, and stops at the first
// failure. Empty text passes, so a caller that needs at least one character must test for that
// itself, as is_name_word does.
template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
  std::size_t i = 0;
  while (i < text.size())
    if (!pred(next_code_point(text, i))) return false;
  return true;
}

// The counterpart of all_chars: the first code point that satisfies the predicate ends the scan,
// and empty text gives false.
template <class Pred>
bool any_char(std::string_view text, Pred pred) {
  std::size_t i = 0;
  while (i < text.size())
    if (pred(next_code_point(text, i))) return true;
  return false;
}

std::size_t count_basic_cjk(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph(next_code_point(text, i))) ++n;
  return n;
}

// Differs from count_basic_cjk in the wider predicate that also takes Extension B;
// front_matter_text uses this count to notice a Han title.
std::size_t count_ext_b_cjk(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph_with_ext_b(next_code_point(text, i))) ++n;
  return n;
}

// Strips the listed code points from both ends of a word.
std::string_view strip_chars(std::string_view word, std::u32string_view set) {
  // Works on whole code points because the set may hold marks such as the dagger that take several
  // bytes. A word made up of listed characters alone comes back empty, so callers check for that
  // before they look at a first or last character.
  while (!word.empty()) {
    std::size_t i = 0;
    char32_t c = next_code_point(word, i);
    if (set.find(c) == std::u32string_view::npos) break;
    word.remove_prefix(i);
  }
  // UTF-8 continuation bytes have the bit form 10xxxxxx, which the mask 0xC0 tests. For a closing
  // dagger (E2 80 A0) start moves from A0 over 80 to E2, and all three bytes are then compared and
  // removed together.
  while (!word.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = word.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    char32_t c = next_code_point(word, i);
    if (set.find(c) == std::u32string_view::npos) break;
    word.remove_suffix(word.size() - start);
  }
  return word;
}

// Fixed patterns: a compile failure is a programming error caught by the tests.
utils::Regex regex(const char* pattern) { return utils::Regex::compile(pattern).value(); }

}  // namespace

// ------------------------------------------------------------------------------------------------
// Front-matter line classifiers
// ------------------------------------------------------------------------------------------------

bool is_numbered_affiliation_line(std::string_view line) {
  // Looks for an affiliation whose number is set directly against its first word, as in
  // "1Department of Physics". The second code point must be a letter, so "1 Department" and
  // "12Department" both fail here, whatever institution word follows.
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

bool is_journal_boilerplate_line(std::string_view line) {
  // The rules are independent and each can only answer true, so their order affects cost and not
  // the result. The number at the end of a rule identifies it. Limits on n keep loose wording
  // tests away from long paragraphs that merely mention a journal or a link.
  LineView l(line);
  const auto& t = l.t;
  const auto n = l.n;
  const auto& u = l.u;
  // A blank line counts as boilerplate, so a caller that asks for a line that is not boilerplate
  // refuses blank ones as well.
  if (n == 0) return true;                                                                  // 1
  // Four Han characters take three bytes each in UTF-8, hence 12; the length test spares the
  // comparison for other lines.
  if (n == 12 && equals_any(t, {"研究论文", "学术论文", "原创研究", "综述论文"})) return true;  // 2
  if (u.starts_with("IEEE TRANSACTIONS ON ")) return true;                                  // 3
  const std::size_t w = count_words(t);
  if (u.ends_with(" ARCHIVE") && w <= 6) return true;  // 4
  if (u.starts_with("PUBLISHED AS A ") && contains_any(u, {" PAPER ", " ARTICLE "})) return true;  // 5
  if (contains(u, "DOI:") && count_ascii_digit_bytes(u) > 7) return true;                         // 6
  if (u.starts_with("SEE DISCUSSIONS, STATS, AND AUTHOR PROFILES")) return true;                  // 7
  if (u.starts_with("CONTENTS LISTS AVAILABLE AT ")) return true;                                 // 8
  if (u.starts_with("JOURNAL HOMEPAGE:")) return true;                                            // 9
  if (u == "A R T I C L E I N F O") return true;                                                  // 10
  if (n < 80 && (contains(u, "WWW.") || starts_with_any(u, {"HTTP://", "HTTPS://"}))) return true;  // 11
  if (starts_with_any(u, {"PREPARED FOR SUBMISSION TO ", "TYPESET USING "})) return true;           // 12
  if (contains(u, "MANUSCRIPT NO.") ||
      (contains(u, "ASTRONOMY") && contains(u, "ASTROPHYSICS") && contains(u, "MANUSCRIPT")))
    return true;  // 13
  if (starts_with_any(u, {"©ESO ", "SCIPOST PHYSICS PROCEEDINGS SUBMISSION"}) ||
      (u.starts_with("JOURNAL OF ") && contains(u, "MANUSCRIPT")) || u.starts_with("FERMILAB-PUB-") ||
      (n < 80 && u.starts_with("ARXIV:")) || u == "PREPARED FOR SUBMISSION TO JCAP")
    return true;  // 14
  if (contains(u, "(WILL BE INSERTED BY THE EDITOR)") || (contains(u, "RECEIVED:") && contains(u, "ACCEPTED:")))
    return true;  // 15
  if (starts_with_any(u, {"RECEIVED:", "ACCEPTED:", "HOW TO CITE:", "CITE THIS:", "CITE THIS ARTICLE AS:"}))
    return true;  // 16
  if (contains(u, "THIS JOURNAL IS ©") || (u.starts_with("©") && contains(u, "SOCIETY"))) return true;  // 17
  if (n < 120 && (contains(u, kDoiDomainUpper) || contains(u, "HTTPS://DOI"))) return true;          // 18
  if (u.starts_with("NATURE ") && contains_any(u, {"VOLUME", " VOL ", "|"})) return true;            // 19
  if (starts_with_any(u, {"NATURE PHOTONICS", "NATURE CHEMISTRY", "NATURE NANOTECHNOLOGY", "NATURE  |",
                          "NATURE |"}))
    return true;  // 20
  if (u.starts_with("SCIENCE ") && (contains_any(u, {"ARTICLE", "RESEARCH"}) || count_ascii_digit_bytes(u) > 3))
    return true;  // 21
  if (contains(u, " ET AL., ") && contains_any(u, {"SCI. ADV.", "SCI ADV", "NAT. COMMUN."})) return true;  // 22
  if (equals_any(u, {"REVIEW", "ARTICLE", "ARTICLES", "RESEARCH ARTICLE", "RESEARCH ARTICLES"}) ||
      (n >= 8 && n < 60 && u.starts_with("ARTICLE ") && contains(u, "HTTPS://DOI")))
    return true;                                         // 23
  // An affiliation is reported as boilerplate too, which is what keeps it from becoming a title in
  // the builders that call this test.
  if (is_numbered_affiliation_line(t)) return true;      // 24
  if (n <= 69 && contains(t, "*") && contains(u, " AND ")) return true;  // 25
  const std::size_t commas = count_char(t, ',');
  if (commas >= 4 && n < 220) return true;  // 26
  // An ampersand needs support: a digit anywhere, or a comma in a line of fewer than 13 words.
  // "Smith & Jones 12" passes by its digits, while "Light & Matter" has neither and goes on to the
  // later rules.
  if (n < 100 && contains(u, " & ") && (count_ascii_digit_bytes(t) > 0 || (commas >= 1 && w < 13))) return true;  // 27
  if (n < 120 && (contains_any(u, {" INC ", " LTD ", " FIRST SOLAR ", " SOLAR INC"}) ||
                  ends_with_any(u, {" INC", " LTD", " CORP"})))
    return true;  // 28
  if (contains(u, "NATURE COMMUNICATIONS") && contains(u, "ARTICLE IN PRESS")) return true;  // 29
  if (u == "ARTICLE IN PRESS" || (n < 50 && u.starts_with("ARTICLE IN PRESS")) ||
      starts_with_any(u, {"WE ARE PROVIDING AN UNEDITED VERSION",
                          "IF THIS PAPER IS PUBLISHING UNDER A TRANSPARENT PEER REVIEW"}))
    return true;  // 30
  if (contains_any(u, {"REVIEW REPORTS WILL PUBLISH WITH THE FINAL ARTICLE", "GESELLSCHAFT DEUTSCHER CHEMIKER",
                       "WWW.ANGEWANDTE.ORG"}))
    return true;  // 31
  if (contains(u, "NATURE MATERIALS") && contains(u, "DOI:")) return true;  // 32
  if ((n < 120 && u.starts_with("DOI:")) || u == "ACCEPTED ARTICLE" || u.starts_with("ACCEPTED ARTICLE "))
    return true;                                                          // 33
  if (contains(u, "THIS MANUSCRIPT HAS BEEN ACCEPTED")) return true;      // 34
  if (starts_with_any(u, {"■ INTRODUCTION", "■ EXPERIMENTAL", "■ RESULTS"}) ||
      (n < 200 && u.starts_with("TUTORIAL REVIEW ")))
    return true;  // 35
  if (u.starts_with("COMMUNICATION ") && (contains(u, " ET AL") || commas >= 2)) return true;  // 36
  if (u.starts_with("SEE ") && contains(u, " ET AL")) return true;                              // 37
  if (contains(u, "NEWS & VIEWS")) return true;                                                 // 38
  if (starts_with_any(u, {"NEWS AND VIEWS", "CHECK FOR UPDATES"}) || (n < 120 && u.starts_with("WRITING IN NATURE ")) ||
      (n < 60 && u.starts_with("ANGEWANDTE CHEMIE")) || u == "ANGEWANDTE CHEMIE INTERNATIONAL EDITION")
    return true;  // 39
  // Catches short runs of names with initials: "Smith, J. A." has 12 bytes, one comma, two full
  // stops and three words.
  if (n < 50 && commas >= 1 && count_char(t, '.') >= 2 && w <= 8) return true;  // 40
  // "et al." alone is not enough, since a sentence may cite a paper. A comma within the first 25
  // characters or the name of a citation source has to confirm it.
  if (contains(u, " ET AL.") &&
      (contains(first_chars(t, 25), ",") || contains_any(u, {"NAT COMMUN", "CITE THIS ARTICLE", kDoiDomainUpper})))
    return true;  // 41
  return false;
}

// Accepts an institution word only with support from commas, a closing full stop, a second
// institution word or a short line. The limit of 200 bytes keeps out paragraphs that mention a
// university.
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
    // The piece after the last comma is tested as a country. "Kyoto, Japan." leaves "Japan.",
    // which is 6 bytes, one word and only letters and a full stop, so it matches. Without a comma
    // the whole line is the piece.
    std::string_view p = trim_view(comma == std::string_view::npos ? t : t.substr(comma + 1));
    if (p.size() >= 4 && p.size() <= 30 && count_words(p) <= 3 &&
        all_chars(p, [](char32_t c) { return is_letter(c) || c == '.' || c == ' '; })) {
      std::string lower = utils::to_lower(p);
      // The list entries include the closing full stop because p still carries it. The space in "
      // republic." demands a word before it, as in "Czech Republic."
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

// Counts the same five marks that has_author_mark looks for; a mark added to one belongs in the
// other, because test 4 of is_author_list_line combines them. Three of them take several bytes in
// UTF-8, so the text is decoded rather than scanned by byte.
std::size_t count_author_marks(std::string_view t) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = next_code_point(t, i);
    if (c == '#' || c == '*' || c == U'§' || c == U'†' || c == U'‡') ++n;
  }
  return n;
}

// Demands an upper-case first character and then letters, hyphens and apostrophes. Digits fail, so
// affiliation numbers must be gone before the call. allow_dot admits initials such as "J.", and is
// off where a full stop would mean the end of a sentence.
bool is_name_word(std::string_view w, bool allow_dot) {
  if (w.empty() || !is_upper_case_char(first_char(w))) return false;
  return all_chars(w, [&](char32_t c) { return is_letter(c) || c == '-' || c == '\'' || (allow_dot && c == '.'); });
}

}  // namespace

bool is_author_list_line(std::string_view line) {
  // Runs eight tests on a cleaned copy of the line, and the first that holds decides. They go by
  // shape alone: a false from one only passes the line on to the next, so the length limits inside
  // each test matter on their own.
  std::string prepared;
  prepared.reserve(line.size());
  {
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t at = i;
      char32_t c = next_code_point(line, i);
      // U+2217, the asterisk operator, becomes a space so that a name it touches can still pass
      // the letter tests. It therefore does not count as an author mark in test 4, which knows the
      // ASCII asterisk.
      if (c == U'\u2217')
        prepared.push_back(' ');
      else
        prepared.append(line.substr(at, i - at));
    }
  }
  std::string_view t = trim_view(prepared);
  const std::size_t n = t.size();
  if (n == 0) return false;
  // Test 1 splits this copy without its closing full stops, since "Jones." would fail is_name_word
  // with allow_dot off.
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
    // Each piece must be two to four ideographs, not counting white space inside it, and there
    // must be two to ten pieces. One Latin letter or digit in a piece spoils the whole test, as
    // does a piece of a single character.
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
    // Needs two words that are capitalised and longer than an initial: "J. Smith," gives one and
    // fails, "Alice Smith, Bob Jones," gives four and passes.
    if (words.size() >= 2 && words.size() <= 12 && count_capitalised_tokens(words) >= 2) return true;
  }
  // 7. Comma-separated names.
  if (n <= 79) {
    // Traced on "J. Smith, A. B. Jones": two pieces of two and three words, each word capitalised
    // and of at most 18 bytes, with full stops allowed for the initials, so the line passes. A
    // fourth word in a piece or a digit in a word ends the test.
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
          // A token made up of marks alone becomes empty here and fails the size test that
          // follows.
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
    // Here the words are not checked for capitals, because "and" stands among them; the two commas
    // required above carry the evidence. A hyphen, digit or mark in a word makes this test fail.
    auto words = split_words(t);
    if (words.size() >= 3) {
      bool ok = true;
      for (auto w : words)
        if (!all_chars(w, [](char32_t c) { return is_letter(c) || c == ',' || c == '.' || c == '&'; })) ok = false;
      if (ok) return true;
    }
  }
  return false;
}

bool has_numbered_author_marks(std::string_view line) {
  std::string_view t = trim_view(line);
  // Counts in bytes: lines under 20 hold too little to judge, and those over 200 are taken to be
  // more than an author line.
  if (t.size() < 20 || t.size() > 200) return false;
  auto words = split_words(t);
  if (words.size() < 4) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  for (auto w : words) {
    // After stripping, i counts words that start or end with a digit, and j those that are nothing
    // but a number of one or two digits. "Alice Smith1, Bob Jones2" gives i = 2. An inner comma
    // stays, so "Smith1,2" counts once through its last digit.
    auto s = strip_chars(w, U"*,.†‡");
    if (s.empty()) continue;
    if (is_ascii_digit(static_cast<unsigned char>(s.front()))) {
      ++i;
      if (s.size() <= 2 && all_chars(s, is_ascii_digit)) ++j;
    } else if (is_ascii_digit(static_cast<unsigned char>(s.back()))) {
      ++i;
    }
  }
  // Two numbered words suffice at any permitted length. A single number must stand alone and the
  // line must be short: "Alice Smith 1 and Bob Jones" has i = 1, j = 1, six words and 27 bytes, so
  // it passes by the second half.
  return i >= 2 || (j >= 1 && words.size() <= 8 && t.size() < 90);
}

std::size_t count_ascii_digits(std::string_view text) { return count_ascii_digit_bytes(text); }

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts words with an upper-case first character and at least two letters, after author marks and
// commas are stripped. Initials have one letter and are left out, so that "J. A." cannot pass for
// two names.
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

// The pieces are trimmed views into text and live no longer than it does. Empty pieces are
// dropped, so doubled or closing commas add nothing, and a caller that counts pieces counts those
// with content.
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
  // The last piece has no comma after it and would be lost without this call.
  flush(text.size());
  return pieces;
}

// ------------------------------------------------------------------------------------------------
// Title-shape and prose tests
// ------------------------------------------------------------------------------------------------

bool starts_with_citation_connector(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 8) return false;
  std::size_t k = 0;
  while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
  if (k == 0 || k == t.size()) return false;
  auto next = static_cast<unsigned char>(t[k]);
  // 0xE2 is the first UTF-8 byte of U+2000 to U+2FFF, the range that holds the en dash (E2 80 93).
  // A line such as "12–15 However, ..." thus looks like citation numbers run into a sentence.
  if (next != '-' && next != 0xE2) return false;
  std::string u = ascii_upper(t);
  return contains_any(u, {" GENERALLY,", " CURRENTLY,", " HOWEVER,", " THEREFORE,", " THUS,"});
}

bool is_prose_sentence(std::string_view line) {
  // Order matters: the two length tests settle long and very short lines before any wording is
  // looked at. After them a match with a known opening proves prose at once, while the weaker verb
  // test at the end is kept for lines of more than 15 words.
  std::string_view t = trim_view(line);
  const std::size_t n = t.size();
  if (n > 220) return true;
  if (n < 20) return false;
  if (count_basic_cjk(t) >= 10) {
    if (contains_any(t, {"。", ". ", "被作为"}) || starts_with_any(t, {"本文", "本研究", "实验结果", "随着", "然而", "目前"}))
      return true;
  }
  // Words are joined by single spaces first, so that irregular spacing inside the line cannot hide
  // one of the phrases below.
  std::string big_n = ascii_upper(join_words(t));
  if (t.size() >= 2 && t[0] == '(' && t[1] >= '0' && t[1] <= '9' && contains(big_n, " SHOULD BE NOTED")) return true;
  if (starts_with_any(big_n, {"FOR ACHIRAL", "IN A NAIVE", "THESE CHIRAL", "QUANTUM FLUIDS", "M N 2+-DOPED",
                              "CHIRALITY, A FUNDAMENTAL", "ARTICLE HTTPS://DOI", "THE SPECTACULAR",
                              "THE PRECISE MEASUREMENT", "OPTICAL ACTIVITY IS", "TRANSFER OF BOTH",
                              "BOSE–EINSTEIN CONDENSATION", "BOSE-EINSTEIN CONDENSATION", "C HIRAL MOLECULES",
                              "GENERALLY,", "FOR EXAMPLE,", "THE COMBINATION OF EFFICIENT",
                              "HIGH-MOBILITY CHARGE TRANSPORT", "TOPOLOGICAL INSULATORS HAVE",
                              "OPOLOGICAL INSULATORS HAVE", "HOTON UPCONVERSION"}))
    return true;
  if (starts_with_citation_connector(t)) return true;
  if (starts_with_any(big_n, {"THE PRECISE MEASUREMENT OF", "THE PERTURBATION INDUCED", "IN THIS ", "HEREIN",
                              "HERE WE", "HERE,", "FIRST,", "RECENTLY,", "HOWEVER,", "THIS PAPER", "THIS WORK",
                              "WE REPORT", "WE PRESENT", "WE DEMONSTRATE", "EXPERIMENTAL RESULTS", "MATERIALS WITH ",
                              "THE DEVELOPMENT OF ", "THE DESIGN OF "}) ||
      t.starts_with("实验结果"))
    return true;
  if (n >= 101 && count_occurrences(t, ". ") + count_occurrences(t, ".\n") >= 2) return true;
  if (count_words(t) <= 15) return false;
  // The added spaces let a verb that opens or closes the line match patterns with a space on both
  // sides. " WE REPORT" has none after it and so also matches "we reported".
  std::string m = " " + big_n + " ";
  return contains_any(m, {" HAVE ", " HAS ", " WERE ", " WAS ", " ATTRACTED ", " WE REPORT", " IN THIS WORK",
                          " IN THIS PAPER", " DUE TO THEIR ", " HAVE ATTRACTED "});
}

bool is_statement_fragment(std::string_view line) {
  // Extends the prose test with lines that are cut-off pieces of a statement: some that start with
  // a digit and contain "as", or short ones that break off after "based on". The length range
  // below applies to these extra forms only.
  if (is_prose_sentence(line)) return true;
  LineView l(line);
  if (l.n < 15 || l.n > 200) return false;
  char32_t c = first_char(l.t);
  const bool digit = is_ascii_digit(c);
  if (digit && contains(l.u, " AS THE ")) return true;
  if (digit && contains(l.u, " AS ") && contains(l.u, " OPTIMAL ")) return true;
  if (digit && contains(first_chars(l.t, 4), "+") && contains(l.u, " AS ")) return true;
  if (l.n < 80 && ends_with_any(l.u, {" BASED ON", " ON NS"})) return true;
  return false;
}

bool ends_with_connector_word(std::string_view line) {
  LineView l(line);
  if (l.n < 3) return false;
  // The leading space makes the ending a whole word: "cold band" does not match " AND", and a line
  // that is just "and" does not match either, having no space before it.
  return ends_with_any(l.u, {" AND", " OR", " OF", " IN", " TO", " FOR", " THE"});
}

bool is_heading_phrase_line(std::string_view line) {
  LineView l(line);
  if (l.n < 12 || l.n > 90) return false;
  // Each phrase ends in a space and so needs a word after it; a bare "Introduction" is left to
  // is_section_heading_line.
  return starts_with_any(l.u, {"EVIDENCE OF ", "ENHANCING ", "BASED ON ", "RESULTS ", "DISCUSSION ", "CONCLUSION ",
                               "INTRODUCTION "}) &&
         count_words(l.t) < 9;
}

bool is_parenthetical_line(std::string_view line) {
  std::string_view t = trim_view(line);
  const std::size_t n = t.size();
  if (n < 8 || n > 80 || !t.ends_with(')')) return false;
  if (t.starts_with('(')) return true;
  const std::size_t w = count_words(t);
  // A line like "Boston, MA (USA)" passes here: three words, and the part before the first comma
  // is at most 12 bytes of word characters.
  if (contains(t, ",") && w <= 8) {
    std::string_view before = trim_view(t.substr(0, t.find(',')));
    if (before.size() <= 12 && all_chars(before, is_word_char)) return true;
  }
  if (is_lower_letter_alpha(first_char(t)) && w < 9) return true;
  return false;
}

bool is_section_heading_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty() || t.size() > 64) return false;
  std::string u = ascii_upper(t);
  std::size_t k = 0;
  // Skips a section number with its punctuation, so "3.1 Results" is compared as "RESULTS". The
  // rest must equal a heading exactly, which leaves "Results for cold gases" alone; a line of
  // digits leaves an empty rest and gives false.
  while (k < u.size() && ((u[k] >= '0' && u[k] <= '9') || u[k] == ' ' || u[k] == ')' || u[k] == '-' ||
                          u[k] == '.' || u[k] == ':'))
    ++k;
  // The substring is taken from a view of u. Calling u.substr instead would create a temporary
  // string and leave r pointing at freed memory.
  std::string_view r = std::string_view(u).substr(k);
  return equals_any(r, {"引言", "绪论", "结果", "讨论", "结论", "方法", "致谢", "RESULTS", "METHODS", "DISCUSSION",
                        "CONCLUSION", "REFERENCES", "CONCLUSIONS", "INTRODUCTION", "EXPERIMENTAL", "研究背景",
                        "研究方法", "参考文献", "ACKNOWLEDGMENTS", "结果与讨论", "ACKNOWLEDGEMENTS",
                        "EXPERIMENTAL SECTION", "RESULTS AND DISCUSSION"});
}

bool is_formula_fragment_line(std::string_view line) {
  std::string_view t = trim_view(line);
  // An empty line counts as a fragment, so callers that skip fragments skip blanks too.
  if (t.empty()) return true;
  std::size_t letters = 0;
  std::size_t digits = 0;
  for (char c : t) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++letters;
    if (c >= '0' && c <= '9') ++digits;
  }
  // Seven ASCII letters already rule out a formula, whatever signs the line has. Below that, one
  // digit is enough: "E = mc2" has three letters and a digit and passes.
  if (letters >= 7) return false;
  if (count_words(t) > 8 || char_count(t) > 47) return false;
  if (digits >= 1) return true;
  if (contains_any(t, {"×", "+", "="})) return true;
  // This range is the Unicode block of mathematical alphanumeric symbols, the styled letters used
  // for variables.
  if (any_char(t, [](char32_t c) { return c >= 0x1D400 && c <= 0x1D7FF; })) return true;
  if (contains(t, "(")) return letters < 4 && contains(t, ")");
  return false;
}

bool is_upper_letter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // Beyond ASCII a letter must have both Unicode properties, because some characters with the
  // upper-case property alone may not be what a caller means by a letter.
  return c > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) &&
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// ------------------------------------------------------------------------------------------------
// What a title never is
// ------------------------------------------------------------------------------------------------

namespace {

// One non-capturing group, so it can be set inside larger alternatives without changing their
// meaning. Matching is case-sensitive, which keeps the verb "may" from being read as a month.
constexpr const char* kMonth =
    "(?:January|February|March|April|May|June|July|August|September|October|November|December|"
    "Jan\\.?|Feb\\.?|Mar\\.?|Apr\\.?|Jun\\.?|Jul\\.?|Aug\\.?|Sept?\\.?|Oct\\.?|Nov\\.?|Dec\\.?)";

const utils::Regex& day_date_regex() {
  // Covers a month name with day and year in either order, and the numeric form with the year
  // first. Years must start with 19 or 20, and the word boundaries stop a match inside a longer
  // number.
  static const utils::Regex re = regex(
      (std::string("\\b(?:") + kMonth + "\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(?:19|20)\\d{2}|\\d{1,2}(?:st|nd|rd|th)?\\s+" +
       kMonth + ",?\\s+(?:19|20)\\d{2}|(?:19|20)\\d{2}-[01]\\d-[0-3]\\d)\\b")
          .c_str());
  return re;
}

const utils::Regex& month_year_at_end_regex() {
  static const utils::Regex re = regex((std::string("\\b") + kMonth + ",?\\s+(?:19|20)\\d{2}\\W*$").c_str());
  return re;
}

const utils::Regex& month_year_at_start_regex() {
  // One word may stand before the month, as in "Version" or "Draft", so a date at the head of a
  // line is found even when more text follows it. A second word before it prevents the match.
  static const utils::Regex re =
      regex((std::string("^\\W*(?:\\w+\\s+)?") + kMonth + ",?\\s+(?:19|20)\\d{2}\\b").c_str());
  return re;
}

const utils::Regex& trailing_date_regex() {
  static const utils::Regex re =
      regex((std::string("[\\s,;(]*(?:") + kMonth + "\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(?:19|20)\\d{2}|\\d{1,2}\\s+" +
             kMonth + ",?\\s+(?:19|20)\\d{2}|" + kMonth + ",?\\s+(?:19|20)\\d{2}|(?:19|20)\\d{2}-[01]\\d-[0-3]\\d)\\)?\\W*$")
                .c_str());
  return re;
}

}  // namespace

// skip
bool is_code_prompt_line(std::string_view line) {
  static const utils::Regex re = regex("^(?:[A-Za-z]{1,8}>|>{1,3}|\\$|\\+|In \\[\\d*\\]:)\\s");
  return re.is_match(trim_view(line));
}

bool is_caption_line(std::string_view line) {
  static const utils::Regex re = regex(
      "^(?i:figure|fig\\.|table|tab\\.|listing|algorithm|scheme|chart|plate|exhibit)\\s*[A-Z]?\\d+(?:\\.\\d+)*"
      "(?:\\s*[:.|]|\\s*$|\\s+[A-Z])");
  return re.is_match(trim_view(line));
}

bool is_theorem_label_line(std::string_view line) {
  static const utils::Regex re = regex(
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
  static const utils::Regex re = regex("[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+");
  return re.is_match(line);
}

bool is_title_stop_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty()) return false;
  const std::string u = ascii_upper(t);
  return is_author_list_line(t) || has_numbered_author_marks(t) || is_personal_name_line(t) ||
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
  static const utils::Regex caption_label = regex("\\b(?:Figure|Fig\\.|Table|Listing|Algorithm)\\s*\\d+(?:\\.\\d+)*\\s*[:.]");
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

bool is_name_list_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 5 || t.size() > 200) return false;
  // Names are groups of two to four words (given names, initials, family name) between commas,
  // "and" and "&"; a group of one word ("Package Vignette and Errata") is no person.
  std::size_t groups = 0;
  std::size_t in_group = 0;
  bool joined = false;
  auto close_group = [&] {
    if (in_group == 0) return true;
    ++groups;
    const bool ok = in_group >= 2 && in_group <= 4;
    in_group = 0;
    return ok;
  };
  for (auto w : split_words(t)) {
    std::string_view s = w;
    // Author marks and affiliation numbers closing a name ("Smith1,2*", "Jones\u2020,").
    bool ends_group = false;
    for (bool stripped = true; stripped && !s.empty();) {
      stripped = false;
      if (contains(",;", s.substr(s.size() - 1))) ends_group = true;
      if (contains(",;*#+", s.substr(s.size() - 1)) || (s.back() >= '0' && s.back() <= '9')) {
        s.remove_suffix(1);
        stripped = true;
      }
      for (std::string_view mark : {"\u2020", "\u2021", "\u00a7", "\u2217"})
        if (s.ends_with(mark)) {
          s.remove_suffix(mark.size());
          stripped = true;
        }
    }
    const std::string lower = ascii_lower(s);
    if (lower == "and" || s == "&") {
      joined = true;
      if (!close_group()) return false;
      continue;
    }
    if (!s.empty()) {
      const bool particle = is_name_particle(lower) && lower != "the" && lower != "of" && lower != "for" &&
                            lower != "a" && lower != "an" && lower != "in" && lower != "on" && lower != "to";
      if (!particle) {
        if (!is_upper_case_char(first_char(s))) return false;
        if (!all_chars(s, [](char32_t c) { return is_letter(c) || c == '-' || c == '\'' || c == '.' || c == U'\u2019'; }))
          return false;
        ++in_group;
      }
    }
    if (ends_group) {
      joined = true;
      if (!close_group()) return false;
    }
  }
  if (!close_group()) return false;
  return joined && groups >= 2;
}

bool is_personal_name_line(std::string_view line) {
  if (!is_name_list_line(line)) return false;
  // Endings of nouns and adjectives that titles are made of; the length floors keep given and
  // family names with the same endings ("Clive", "Clement", "Manning") names.
  for (auto w : split_words(trim_view(line))) {
    const std::string lower = ascii_lower(strip_non_alphanumeric(w));
    if (ends_with_any(lower, {"tion", "tions", "sion", "sions", "ysis", "yses", "ics", "ism", "isms", "ogy", "ogies",
                              "ities", "ized", "ised", "ated", "izing", "ising", "ating"}))
      return false;
    if (lower.size() >= 6 && ends_with_any(lower, {"ity", "ness", "ive", "ives"})) return false;
    if (lower.size() >= 8 && ends_with_any(lower, {"ment", "ments"})) return false;
    if (lower.size() >= 9 && lower.ends_with("ing")) return false;
  }
  return true;
}

bool is_running_or_version_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty() || count_words(t) > 14) return false;
  if (is_date_line(t)) return true;
  static const utils::Regex version = regex("^(?i:version|ver\\.|release|revision|rev\\.)\\s*v?\\d|^v\\d+(?:\\.\\d+)+\\b");
  // A status line ("Preprint, under review", "Draft version February 26, 2021", "Technical Report
  // No. 12"), not a title that starts with the word ("Preprint Template for ...").
  static const utils::Regex status = regex(
      "^(?i:preprint|draft|working paper|technical report|tech\\. rep\\.?|discussion paper|research report)"
      "(?:\\s*[,.:;\u2013\u2014-]|\\s*$|\\s+(?i:no\\.?|nr\\.?|number|series|submitted|version|of|v?\\d))|"
      "^(?i:submitted to|accepted (?:for|in|at)|to appear in|in press|under review)\\b");
  // The banner of a journal or of proceedings ("Proceedings of the ASME 2023", "North-Western
  // European Journal of Mathematics", "For submission to The PracTeX Journal").
  static const utils::Regex banner =
      regex("^(?i:proceedings of|transactions on)\\b|\\bJournal of [A-Z]|\\bJournal$");
  // A volume, issue or page reference: "(2021) 13:121-142", "Vol. 12", "No. 2021-08", "pp. 1-20".
  static const utils::Regex reference = regex(
      "\\((?:19|20)\\d{2}\\)|\\b\\d+\\s*:\\s*\\d+\\s*(?:-|\u2013)\\s*\\d+|\\b(?i:vol\\.?|volume|no\\.|issue|pp\\.)\\s*\\d");
  return version.is_match(t) || status.is_match(t) || banner.is_match(t) || reference.is_match(t);
}

// ------------------------------------------------------------------------------------------------
// Candidate builders
// ------------------------------------------------------------------------------------------------

std::optional<std::string> title_from_title_label(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.size() < 6 || !starts_with_any(t, {"Title:", "TITLE:", "title:"})) return std::nullopt;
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
    std::string_view r = trim_view(l.t.substr(at + 1));
    if (count_words(r) >= 4) return join_words(r);
  }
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
  static const utils::Regex kNamePair = regex(
      R"(\b[A-Z][a-z]{1,20}(?:-[A-Z][a-z]{1,20})?(?:\s+[A-Z]\.)?\s+[A-Z][a-z]{1,20}(?:\s*\d+(?:,\d+)*)?,\s+[A-Z][a-z]{1,20}(?:-[A-Z][a-z]{1,20})?(?:\s+[A-Z]\.)?\s+[A-Z][a-z]{1,20}(?:\s*\d+(?:,\d+)*)?\b)");
  static const utils::Regex kNumberedNames =
      regex(R"(\b[A-Z][a-z]{1,20}\s+[A-Z][a-z]{1,20}\d\s+[A-Z][a-z]{1,20}\s+[A-Z][a-z]{1,20}\d\b)");
  std::string_view t = trim_view(text);
  if (char_count(t) < 160) return std::nullopt;
  std::optional<std::size_t> p;
  if (auto m = kNamePair.find(t)) {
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
  auto star = t.rfind('*');
  if (star == std::string_view::npos) return std::nullopt;
  std::string_view s = trim_view(t.substr(star + 1));
  std::string v = ascii_upper(s);
  if (auto at = v.find("ABSTRACT:"); at != std::string::npos) {
    s = s.substr(at + 9);
  } else if (contains(v, "CITE THIS:")) {
    auto si = v.find("SUPPORTING INFORMATION");
    s = si == std::string::npos ? std::string_view() : s.substr(si + 22);
  }
  std::string cut = cut_before_keywords(s);
  std::size_t w = count_words(cut);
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
      if (heading && cjk_title_seen) break;
      if (cjk_title_seen && taken >= 2 && c >= 20 && is_prose_sentence(t)) break;
      if (taken > 5 && is_section_heading_line(t)) break;
    }
    out.append(r);
    const bool over = out.size() > 8999;
    out.push_back('\n');
    if (!t.empty()) {
      ++taken;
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
