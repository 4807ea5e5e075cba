/*
 * Turns styled maths characters into LaTeX and holds the fixed tables behind that.
 * styled_math_text decodes the text one code point at a time, decompose splits a mathematical
 * alphanumeric character into its plain letter and its style, and wrap_for picks the commands for
 * that style. Neighbours with equal commands collect in one segment, and flush writes the segments
 * once the whole text has been read, because only a complete word can be recognised as a function
 * name. The functions keep no state between calls; character mapping outside letters and digits
 * comes from the caller's function.
 */
#include "math/math_styles.h"

#include <array>
#include <utility>
#include <vector>

#include "math/latex_text.h"
#include "utils/text.h"

namespace papyrel::math {

using utils::is_ascii_digit;
using utils::is_ascii_letter;

namespace {

using Alphabet = MathAlphabet;

// Italic is explicitly false here, so wrap_for gives letters \mathbf; kBoldItalic gives them
// \boldsymbol.
constexpr MathTextStyle kBold{Alphabet::Plain, true, false};
constexpr MathTextStyle kItalic{};  // italic is the maths default
constexpr MathTextStyle kBoldItalic{Alphabet::Plain, true, true};

bool is_invisible_operator(char32_t c) { return c >= 0x2061 && c <= 0x2064; }
// The single code points after the two ranges are variant letter forms that kGreekOrder holds too,
// so a decomposed Greek letter passes this test as well.
bool is_greek_letter(char32_t c) {
  return (c >= 0x0391 && c <= 0x03A9) || (c >= 0x03B1 && c <= 0x03C9) || c == 0x03D1 || c == 0x03D5 ||
         c == 0x03D6 || c == 0x03F0 || c == 0x03F1 || c == 0x03F4 || c == 0x03F5;
}

// The plain character behind a styled one, with the style that its code point carried.
struct Decomposed {
  char32_t base;
  MathTextStyle style;
};

// The Latin alphabets of the Mathematical Alphanumeric Symbols block: 52 letters each, A-Z then a-z.
struct LatinBlock {
  // Code point of the block's first character; the others follow without a break, so the distance
  // from it is the index in the alphabet.
  char32_t first;
  MathTextStyle style;
};
constexpr LatinBlock kLatinBlocks[] = {
    {0x1D400, kBold},
    {0x1D434, kItalic},
    {0x1D468, kBoldItalic},
    {0x1D49C, {Alphabet::Script, false, {}}},
    {0x1D4D0, {Alphabet::Script, true, {}}},
    {0x1D504, {Alphabet::Fraktur, false, {}}},
    {0x1D538, {Alphabet::DoubleStruck, false, {}}},
    {0x1D56C, {Alphabet::Fraktur, true, {}}},
    {0x1D5A0, {Alphabet::SansSerif, false, {}}},
    {0x1D5D4, {Alphabet::SansSerif, true, {}}},
    {0x1D608, {Alphabet::SansSerif, false, true}},
    {0x1D63C, {Alphabet::SansSerif, true, true}},
    {0x1D670, {Alphabet::Monospace, false, {}}},
};

// The Greek alphabets: 58 characters each, in this order.
constexpr char32_t kGreekOrder[58] = {
    0x0391, 0x0392, 0x0393, 0x0394, 0x0395, 0x0396, 0x0397, 0x0398, 0x0399, 0x039A, 0x039B, 0x039C,
    0x039D, 0x039E, 0x039F, 0x03A0, 0x03A1, 0x03F4, 0x03A3, 0x03A4, 0x03A5, 0x03A6, 0x03A7, 0x03A8,
    0x03A9, 0x2207, 0x03B1, 0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7, 0x03B8, 0x03B9, 0x03BA,
    0x03BB, 0x03BC, 0x03BD, 0x03BE, 0x03BF, 0x03C0, 0x03C1, 0x03C2, 0x03C3, 0x03C4, 0x03C5, 0x03C6,
    0x03C7, 0x03C8, 0x03C9, 0x2202, 0x03F5, 0x03D1, 0x03F0, 0x03D5, 0x03F1, 0x03D6};
// The same struct serves blocks of 58, where the distance from `first` indexes kGreekOrder instead
// of giving a letter directly.
constexpr LatinBlock kGreekBlocks[] = {
    {0x1D6A8, kBold},
    {0x1D6E2, kItalic},
    {0x1D71C, kBoldItalic},
    {0x1D756, {Alphabet::SansSerif, true, {}}},
    {0x1D790, {Alphabet::SansSerif, true, true}},
};

// The digit alphabets: ten digits each.
constexpr LatinBlock kDigitBlocks[] = {
    {0x1D7CE, kBold},
    {0x1D7D8, {Alphabet::DoubleStruck, false, {}}},
    {0x1D7E2, {Alphabet::SansSerif, false, {}}},
    {0x1D7EC, {Alphabet::SansSerif, true, {}}},
    {0x1D7F6, {Alphabet::Monospace, false, {}}},
};

// Letters that were encoded in the Letterlike Symbols block before the maths alphabets existed;
// their places in those alphabets are left empty.
constexpr std::pair<char32_t, Decomposed> kLetterlike[] = {
    {0x210E, {U'h', kItalic}},
    {0x212C, {U'B', {Alphabet::Script, false, {}}}},
    {0x2130, {U'E', {Alphabet::Script, false, {}}}},
    {0x2131, {U'F', {Alphabet::Script, false, {}}}},
    {0x210B, {U'H', {Alphabet::Script, false, {}}}},
    {0x2110, {U'I', {Alphabet::Script, false, {}}}},
    {0x2112, {U'L', {Alphabet::Script, false, {}}}},
    {0x2133, {U'M', {Alphabet::Script, false, {}}}},
    {0x211B, {U'R', {Alphabet::Script, false, {}}}},
    {0x212F, {U'e', {Alphabet::Script, false, {}}}},
    {0x210A, {U'g', {Alphabet::Script, false, {}}}},
    {0x2134, {U'o', {Alphabet::Script, false, {}}}},
    {0x212D, {U'C', {Alphabet::Fraktur, false, {}}}},
    {0x210C, {U'H', {Alphabet::Fraktur, false, {}}}},
    {0x2111, {U'I', {Alphabet::Fraktur, false, {}}}},
    {0x211C, {U'R', {Alphabet::Fraktur, false, {}}}},
    {0x2128, {U'Z', {Alphabet::Fraktur, false, {}}}},
    {0x2102, {U'C', {Alphabet::DoubleStruck, false, {}}}},
    {0x210D, {U'H', {Alphabet::DoubleStruck, false, {}}}},
    {0x2115, {U'N', {Alphabet::DoubleStruck, false, {}}}},
    {0x2119, {U'P', {Alphabet::DoubleStruck, false, {}}}},
    {0x211A, {U'Q', {Alphabet::DoubleStruck, false, {}}}},
    {0x211D, {U'R', {Alphabet::DoubleStruck, false, {}}}},
    {0x2124, {U'Z', {Alphabet::DoubleStruck, false, {}}}},
};

// Gives nothing for a character without a style of its own; the caller then applies the style of
// the run.
std::optional<Decomposed> decompose(char32_t c) {
  // U+2102 is the lowest entry of kLetterlike, so ordinary text leaves before any table is
  // scanned. A lower entry added there needs this bound lowered.
  if (c < 0x2102) return std::nullopt;
  // This lookup has to come before the range check below, which would reject these letters since
  // they lie outside the maths block.
  for (const auto& [letter, decomposed] : kLetterlike)
    if (c == letter) return decomposed;
  if (c < 0x1D400 || c > 0x1D7FF) return std::nullopt;
  for (const auto& block : kLatinBlocks) {
    if (c < block.first || c >= block.first + 52) continue;
    const char32_t i = c - block.first;
    // U+1D431 in the block from U+1D400 has index 49, and 49 - 26 = 23 steps from 'a' give a bold
    // 'x'.
    return Decomposed{i < 26 ? U'A' + i : U'a' + (i - 26), block.style};
  }
  if (c == 0x1D6A4) return Decomposed{0x0131, kItalic};  // dotless i
  if (c == 0x1D6A5) return Decomposed{0x0237, kItalic};  // dotless j
  // U+1D6C2 lies 26 past U+1D6A8, and kGreekOrder[26] is U+03B1, so it becomes a bold alpha.
  for (const auto& block : kGreekBlocks)
    if (c >= block.first && c < block.first + 58) return Decomposed{kGreekOrder[c - block.first], block.style};
  for (const auto& block : kDigitBlocks)
    if (c >= block.first && c < block.first + 10) return Decomposed{U'0' + (c - block.first), block.style};
  // Code points of the range that belong to no table, such as U+1D7CA just after the last Greek
  // block, count as unstyled.
  return std::nullopt;
}

std::string_view alphabet_command(Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::Plain: return {};
    case Alphabet::Script: return "\\mathcal";
    case Alphabet::Fraktur: return "\\mathfrak";
    case Alphabet::DoubleStruck: return "\\mathbb";
    case Alphabet::SansSerif: return "\\mathsf";
    case Alphabet::Monospace: return "\\mathtt";
  }
  return {};
}

// The commands, outermost first, that give a character of this kind its style.
struct Wrap {
  // The second command is set only together with a first one, so testing the first is enough in
  // empty(). Segments are merged by comparing both.
  std::array<std::string_view, 2> commands{};
  bool operator==(const Wrap&) const = default;
  bool empty() const { return commands[0].empty(); }
};

// The tests go from special to general: characters other than letters and digits, then a named
// alphabet, then bold, then italic alone. An empty result means that the character is written
// without a command.
Wrap wrap_for(char32_t base, const MathTextStyle& style) {
  const bool letter = is_ascii_letter(base);
  const bool digit = is_ascii_digit(base);
  // Greek letters and the two styled operators keep only their boldness; alphabet and italic are
  // ignored for them.
  if (!letter && !digit) return style.bold ? Wrap{{"\\boldsymbol", {}}} : Wrap{};
  if (auto alphabet = alphabet_command(style.alphabet); !alphabet.empty())
    return style.bold ? Wrap{{"\\boldsymbol", alphabet}} : Wrap{{alphabet, {}}};
  // An unset italic means the maths default, which differs by character: under plain bold, 'x'
  // becomes \boldsymbol{x} but '2' becomes \mathbf{2}.
  if (style.bold) return Wrap{{style.italic.value_or(letter) ? "\\boldsymbol" : "\\mathbf", {}}};
  // An unset optional does not equal false, so only text explicitly marked upright gets \mathrm.
  // Digits are upright anyway and need no command.
  if (style.italic == false) return letter ? Wrap{{"\\mathrm", {}}} : Wrap{};
  if (style.italic == true) return Wrap{{"\\mathit", {}}};
  return {};
}

// A stretch of output whose characters share the same commands; the content is already LaTeX.
struct Segment {
  Wrap wrap;
  std::string content;
};

// Writes one finished segment: bare, as a function command, or inside one or two nested groups.
void flush(std::string& out, const Segment& segment) {
  if (segment.wrap.empty()) {
    append_latex(out, segment.content);
    return;
  }
  const std::string_view outer = segment.wrap.commands[0];
  // The whole segment must be the name: upright "exp" becomes \exp, while upright "expx" stays
  // \mathrm{expx}.
  if (outer == "\\mathrm" && is_known_function_name(segment.content)) {
    append_latex(out, "\\" + segment.content);
    return;
  }
  std::string wrapped(outer);
  wrapped += "{";
  if (!segment.wrap.commands[1].empty()) {
    wrapped += segment.wrap.commands[1];
    wrapped += "{";
  }
  wrapped += segment.content;
  wrapped += segment.wrap.commands[1].empty() ? "}" : "}}";
  append_latex(out, wrapped);
}

}  // namespace

// Exact and case-sensitive. Each of these names is also an operator name in math_commands.cpp; one
// added only here would produce a command that the DOCX export refuses.
bool is_known_function_name(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kKnown = {
      "ln",  "sin", "cos", "tan", "cot", "sec",  "csc",  "log",  "exp",    "lim",    "min",
      "max", "sup", "inf", "det", "gcd", "sinh", "cosh", "tanh", "arcsin", "arccos", "arctan"};
  for (auto known : kKnown)
    if (name == known) return true;
  return false;
}

// Code points are decoded only to test them; the bytes of those kept are copied unchanged.
std::string without_invisible_operators(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_invisible_operator(utils::next_code_point(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

// The returned views point at string literals, so they stay valid after the call. Lookalikes share
// a command, such as the micro sign and Greek mu, or the ohm sign and Omega.
std::string_view latex_of_math_char(char32_t c) {
  switch (c) {
    case U'#': return "\\#";
    case U'$': return "\\$";
    case U'%': return "\\%";
    case U'&': return "\\&";
    case U'_': return "\\_";
    case U'{': return "\\{";
    case U'}': return "\\}";
    // The empty braces end the command, so a letter after it cannot become part of its name.
    case U'\\': return "\\textbackslash{}";
    case U'^': return "\\mbox{^}";
    case U'\u00B1': return "\\pm";
    case U'\u00B5':
    case U'\u03BC': return "\\mu";
    case U'\u00D7': return "\\times";
    case U'\u03A9':
    case U'\u2126': return "\\Omega";
    case U'\u2192': return "\\to";
    case U'\u2202': return "\\partial";
    case U'\u220F': return "\\prod";
    case U'\u2211': return "\\sum";
    case U'\u2212': return "-";
    case U'\u221E': return "\\infty";
    case U'\u222B': return "\\int";
    case U'\u2248': return "\\approx";
    case U'\u2260': return "\\neq";
    case U'\u2264': return "\\leq";
    case U'\u2265': return "\\geq";
    // The spaces of fixed width that LaTeX's spacing commands stand for.
    case U'\u2001':
    case U'\u2003': return "\\quad";
    case U'\u2009': return "\\,";
    case U'\u2004': return "\\;";
    case U'\u2005':
    case U'\u205F': return "\\:";
    default: return {};
  }
}

std::string styled_math_text(std::string_view text, const MathTextStyle& style, std::string_view (*mapped)(char32_t)) {
  std::string out;
  std::vector<Segment> segments;
  // Upright "sin", U+2061 and upright "x" would otherwise merge into \mathrm{sinx}; the split
  // gives \sin\mathrm{x}.
  bool split = false;  // an invisible operator ends the segment before it
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utils::next_code_point(text, pos);
    if (is_invisible_operator(c)) {
      split = true;
      continue;
    }
    const auto decomposed = decompose(c);
    const char32_t base = decomposed ? decomposed->base : c;
    // A character's own style replaces the run's style entirely; the two are not combined, so a
    // double-struck letter in a bold run does not become bold.
    const MathTextStyle& char_style = decomposed ? decomposed->style : style;
    // Nabla and the partial sign take a style only when they came from a styled block; as ordinary
    // characters they stay unwrapped whatever the run's style.
    const bool styleable = is_ascii_letter(base) || is_ascii_digit(base) || is_greek_letter(base) ||
                           (decomposed && (base == 0x2207 || base == 0x2202));
    Wrap wrap = styleable ? wrap_for(base, char_style) : Wrap{};
    std::string fragment;
    // Letters and digits are settled first, so `mapped` is not asked about them. A decomposed
    // character with no mapping is written as its plain form, and any other keeps its original
    // bytes.
    if (is_ascii_letter(base) || is_ascii_digit(base)) {
      fragment.push_back(static_cast<char>(base));
    } else if (auto m = mapped(base); !m.empty()) {
      fragment = m;
    } else if (decomposed) {
      utils::append_utf8(fragment, base);
    } else {
      fragment = text.substr(start, pos - start);
    }
    // A pending split is cleared only when a segment opens, so several invisible operators in a
    // row, or some at the start, have the effect of one.
    if (segments.empty() || split || !(segments.back().wrap == wrap)) {
      segments.push_back({wrap, {}});
      split = false;
    }
    // Within a segment a mapped command can meet a letter: U+03BC followed by 'a' must give "\mu
    // a".
    append_latex(segments.back().content, fragment);
  }
  for (const auto& segment : segments) flush(out, segment);
  return out;
}

// "normal" sets italic to false rather than leaving it unset, which is what makes its letters
// \mathrm. Names match case-sensitively once surrounding white space is trimmed.
std::optional<MathTextStyle> mathvariant_style(std::string_view value) {
  static constexpr std::pair<std::string_view, MathTextStyle> kVariants[] = {
      {"normal", {Alphabet::Plain, false, false}},
      {"bold", kBold},
      {"italic", {Alphabet::Plain, false, true}},
      {"bold-italic", kBoldItalic},
      {"double-struck", {Alphabet::DoubleStruck, false, {}}},
      {"script", {Alphabet::Script, false, {}}},
      {"bold-script", {Alphabet::Script, true, {}}},
      {"fraktur", {Alphabet::Fraktur, false, {}}},
      {"bold-fraktur", {Alphabet::Fraktur, true, {}}},
      {"sans-serif", {Alphabet::SansSerif, false, {}}},
      {"bold-sans-serif", {Alphabet::SansSerif, true, {}}},
      {"sans-serif-italic", {Alphabet::SansSerif, false, true}},
      {"sans-serif-bold-italic", {Alphabet::SansSerif, true, true}},
      {"monospace", {Alphabet::Monospace, false, {}}},
  };
  const std::string v = utils::trim(value);
  for (const auto& [name, style] : kVariants)
    if (v == name) return style;
  return std::nullopt;
}

}  // namespace papyrel::math
