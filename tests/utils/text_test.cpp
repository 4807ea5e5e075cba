// Lower-casing word by word gives exactly the full Unicode mapping of the whole text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "utils/text.h"

namespace papyrel::utils {
namespace {

std::string whole_text_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

TEST(ToLower, MatchesTheFullMappingOfTheWholeText) {
  const std::vector<std::string> cases = {
      "",
      "Plain ASCII Text, With PUNCTUATION.",
      "ΟΔΟΣ ΣΟΦΙΑΣ",               // final and medial sigma, decided by the neighbours in the word
      "ΑΣ.Β ΑΣ\tΒ",                // a full stop does not end the word for the sigma; a tab does
      "İstanbul DİYARBAKIR",       // a mapping to two characters
      "Ωhm \u212a \u2126",        // Kelvin and Ohm signs
      "“Curly” quotes — ﬁnal Éclair Straße ẞ",
      "ÀÉÎÕÜ çñ Ελληνικά 中文 한국어",
      "bad \xC3 byte \xE2\x82 cut \xFF\xFE end",
      "\xEF\xBF\xBD replacement character",
      "mixed\xC2\xA0no-break\u3000ideographic space",
  };
  for (const auto& s : cases) EXPECT_EQ(to_lower(s), whole_text_lower(s)) << s;

  // Random mixes of these parts.
  const std::vector<std::string> parts = {"A", "a", "Σ", "σ", "ς", " ", "\t", "\n", ".", "'", "İ", "É", "é",
                                           "\xC3", "\xE2\x82", "ẞ", "ﬁ", "Ω", "中", "-", "\u00A0", "K"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += parts[rng() % parts.size()];
    ASSERT_EQ(to_lower(s), whole_text_lower(s)) << s;
  }
}

// Every run of white space (any Unicode White_Space character) one space, none at the ends.
std::string reference_collapse(std::string_view text) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (is_unicode_whitespace(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

TEST(CollapseWhitespace, EveryWhiteSpaceCharacterCounts) {
  const std::vector<std::string> parts = {"a", "é", " ", "\t", "\n", "\r", "\u00A0", "\u0085", "\u1680", "\u2003",
                                          "\u2028", "\u202F", "\u205F", "\u3000", "\u2010", "\u00C2", "\xC2", "\xE2\x80",
                                          "中", "\xE3"};
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) s += parts[rng() % parts.size()];
    ASSERT_EQ(collapse_whitespace(s), reference_collapse(s)) << s;
  }
}

TEST(FindSubstring, AgreesWithStringViewFind) {
  std::mt19937 rng(11);
  const std::string alphabet = "abab\0\n xé";
  for (int round = 0; round < 3000; ++round) {
    std::string haystack, needle;
    const std::size_t h = rng() % 70, n = rng() % 6;
    for (std::size_t k = 0; k < h; ++k) haystack.push_back(alphabet[rng() % alphabet.size()]);
    for (std::size_t k = 0; k < n; ++k) needle.push_back(alphabet[rng() % alphabet.size()]);
    const std::size_t from = rng() % (h + 3);
    ASSERT_EQ(find_substring(haystack, needle, from), std::string_view(haystack).find(needle, from))
        << round << " [" << haystack << "] [" << needle << "] " << from;
  }
  // A needle right at the end of a long text, past the 16-byte steps.
  const std::string text = std::string(1000, 'a') + "needle";
  EXPECT_EQ(find_substring(text, "needle"), 1000u);
  EXPECT_EQ(find_substring(text, "needles"), std::string_view::npos);
}


// The validity check answers exactly when the text needs no repair, whatever precedes the first
// byte beyond ASCII (the check skips whole 8-byte words of ASCII before it looks closely).
TEST(IsValidUtf8, AgreesWithTheRepairAtEveryOffset) {
  const std::vector<std::string> tails = {
      "",         "\xC3\xA9",         "\xEF\xBF\xBD",     "\xF0\x9F\x98\x80", "\xC3",  // cut short
      "\xC0\x80",   "\xC1\xBF",         "\xE0\x80\xAF",     "\xED\xA0\x80",      // overlong, surrogate
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80",             "\xFF",            "\xE2\x82",
      "\xC3\xA9x\x80"};
  for (std::size_t ascii = 0; ascii <= 20; ++ascii) {
    for (const auto& tail : tails) {
      const std::string text = std::string(ascii, 'a') + tail + std::string(ascii % 3, 'z');
      EXPECT_EQ(is_valid_utf8(text), to_valid_utf8(text) == text) << ascii << " " << debug_quote(text);
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_utf8(std::string(64, 'a') + "\xC3"));
  EXPECT_EQ(ascii_prefix_length(std::string(19, 'a') + "\xC3\xA9"), 19u);
}

TEST(EqualsIgnoreAsciiCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"abc", "ab", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: bytes beyond ASCII are compared as they are
      {"@[", "`{", false},          // the neighbours of the letters are not letters
      {"2D p dW", "2d P Dw", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTP/1.1 200", "http/"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("HT", "http"));
}

}  // namespace
}  // namespace papyrel::utils
