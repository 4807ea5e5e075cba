/*
 * Rewrites LaTeX text from left to right into a fresh string, for repairs that hang on single
 * characters or on one fixed word. The two dropping passes share one loop and differ only in the
 * predicate they hand to it. The backslash pass looks up the character behind a backslash in a
 * constant table and copies everything else. No pass keeps state between calls, so a caller chains
 * them by passing on the returned text.
 */
#include "latex/sanitize/char_passes.h"

#include <utility>

#include "latex/sanitize/latex_scan.h"
#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_letter;

namespace {

// The mapping is many to one and cannot be reversed: U+00B5 (micro sign) and U+03BC both give
// "\mu", and final sigma U+03C2 gives "\sigma" like U+03C3.
constexpr std::pair<char32_t, std::string_view> kBackslashSymbols[] = {
    {0x03B1, "\\alpha"},     {0x03B2, "\\beta"},      {0x03B3, "\\gamma"},   {0x03B4, "\\delta"},
    {0x03B5, "\\epsilon"},   {0x03F5, "\\varepsilon"}, {0x03B6, "\\zeta"},   {0x03B7, "\\eta"},
    {0x03B8, "\\theta"},     {0x03D1, "\\theta"},     {0x03B9, "\\iota"},    {0x03BA, "\\kappa"},
    {0x03BB, "\\lambda"},    {0x03BC, "\\mu"},        {0x00B5, "\\mu"},      {0x03BD, "\\nu"},
    {0x03BE, "\\xi"},        {0x03C0, "\\pi"},        {0x03D6, "\\pi"},      {0x03C1, "\\rho"},
    {0x03F1, "\\rho"},       {0x03C3, "\\sigma"},     {0x03C2, "\\sigma"},   {0x03C4, "\\tau"},
    {0x03C5, "\\upsilon"},   {0x03C6, "\\phi"},       {0x03D5, "\\phi"},     {0x03C7, "\\chi"},
    {0x03C8, "\\psi"},       {0x03C9, "\\omega"},     {0x0393, "\\Gamma"},   {0x0394, "\\Delta"},
    {0x0398, "\\Theta"},     {0x039B, "\\Lambda"},    {0x039E, "\\Xi"},      {0x03A0, "\\Pi"},
    {0x03A3, "\\Sigma"},     {0x03A6, "\\Phi"},       {0x03A8, "\\Psi"},     {0x03A9, "\\Omega"},
    {0x2126, "\\Omega"},     {0x00B1, "\\pm"},        {0x2213, "\\mp"},      {0x00D7, "\\times"},
    {0x00B7, "\\cdot"},      {0x22C5, "\\cdot"},      {0x2190, "\\leftarrow"}, {0x2192, "\\rightarrow"},
    {0x21D2, "\\Rightarrow"}, {0x2200, "\\forall"},   {0x2202, "\\partial"}, {0x2203, "\\exists"},
    {0x2207, "\\nabla"},     {0x2208, "\\in"},        {0x2209, "\\notin"},   {0x220F, "\\prod"},
    {0x2211, "\\sum"},       {0x221E, "\\infty"},     {0x2229, "\\cap"},     {0x222A, "\\cup"},
    {0x222B, "\\int"},       {0x2248, "\\approx"},    {0x2260, "\\neq"},     {0x2264, "\\le"},
    {0x2265, "\\ge"},        {0x2282, "\\subset"},    {0x2286, "\\subseteq"},
};

bool is_dropped_control(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

bool is_mail_symbol(char32_t c) { return c == 0x2709 || c == 0xFE0F || c == 0x1F4E7; }

// Tests decoded code points, because values such as 0x80 are also UTF-8 continuation bytes: U+00C0
// is stored as C3 80, and a byte-wise test would tear it apart.
template <class Drop>
std::string drop_code_points(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = utils::next_code_point(text, i);
    if (!drop(c)) utils::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// The returned view points at a string literal of the table, so it stays valid after the call.
std::optional<std::string_view> backslash_symbol_command(char32_t c) {
  for (const auto& [code_point, command] : kBackslashSymbols)
    if (code_point == c) return command;
  return std::nullopt;
}

std::string strip_control_chars(std::string_view text) { return drop_code_points(text, is_dropped_control); }

std::string strip_mail_symbols(std::string_view text) { return drop_code_points(text, is_mail_symbol); }

std::string fix_bare_textn(std::string_view text) {
  constexpr std::string_view kWord = "\\textn";
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (continues_with(text, i, kWord)) {
      const std::size_t after = i + kWord.size();
      if (after < text.size() && is_ascii_letter(text[after])) {
        // The longer word is copied in one go so that the walk resumes behind it: for
        // "\textnormal" the run has 10 letters and `i` moves 11 bytes.
        const auto word = letter_run(text, i + 1);
        out.append(text.substr(i, 1 + word.size()));
        i += 1 + word.size();
      } else {
        out += "\\text{n}";
        i = after;
      }
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string expand_backslash_symbols(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = utils::next_code_point(text, i);
    if (c == '\\' && i < text.size()) {
      std::size_t j = i;
      // `j` looks ahead while `i` stays just past the backslash; only a table hit commits the
      // move, otherwise the next round handles this character on its own.
      const char32_t next = utils::next_code_point(text, j);
      if (auto command = backslash_symbol_command(next)) {
        out += *command;
        i = j;
        continue;
      }
    }
    // The width tells the two cases apart: a byte that did not decode advanced `i` by one, while a
    // real U+FFFD takes three bytes and is copied as it stands.
    if (c == 0xFFFD && i - start == 1)
      utils::append_utf8(out, c);
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace papyrel::latex
