/*
 * Swaps comments and verbatim-like text for numbered placeholders and later puts them back. Masker
 * walks the text once from left to right; each step copies or protects one stretch and answers
 * where the next begins, so no byte is skipped. A placeholder carries the index of its text in the
 * span list, so unmasking needs the list made by the same masking call. In between, a pass may
 * move, repeat or drop placeholders, but must leave the characters of each one together.
 */
#include "latex/sanitize/protected_spans.h"

#include "latex/sanitize/latex_scan.h"
#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_letter;

namespace {

// Placeholder: U+E000, the span's number in digits U+E010..U+E019, U+E001. Each is three bytes of
// UTF-8: EE 80 80, EE 80 90..99, EE 80 81.
constexpr char32_t kOpen = 0xE000;
constexpr char32_t kClose = 0xE001;
constexpr char32_t kDigitZero = 0xE010;
// Characters of the placeholders' range met in a text are protected as spans of their own.
constexpr char32_t kRangeFirst = 0xE000;
// Without this, a typed U+E000 U+E010 U+E001 in running text would come back as the text of span
// 0.
constexpr char32_t kRangeLast = 0xE01F;

void append_code_point(std::string& out, char32_t c) {
  // The three-byte form of UTF-8, which fits U+0800 to U+FFFF; the callers pass U+E000 to U+E019.
  // U+E013, for example, gives EE 80 93.
  out.push_back(static_cast<char>(0xE0 | (c >> 12)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

class Masker {
 public:
  explicit Masker(std::string_view text) : text_(text) { out_.text.reserve(text.size()); }

  MaskedLatex run() {
    std::size_t p = 0;
    while (p < text_.size()) p = step(p);
    // Moves the result out, so a Masker is good for one run.
    return std::move(out_);
  }

 private:
  // Handles what starts at `p`; answers where to go on.
  std::size_t step(std::size_t p) {
    const char c = text_[p];
    if (c == '%') {
      const auto line_end = text_.find('\n', p);
      const std::size_t end = line_end == std::string_view::npos ? text_.size() : line_end;
      copy(p, p + 1);
      protect(p + 1, end, false);
      // The line feed stays outside the span and is copied by the next step, so passes still see
      // where the line ends.
      return end;
    }
    // A code chunk can start only at the beginning of a line; "<" elsewhere is ordinary text.
    if (c == '<' && (p == 0 || text_[p - 1] == '\n')) {
      if (auto end = code_chunk_end(text_, p)) {
        protect(p, *end, true);
        return *end;
      }
    }
    if (c == '\\') return command(p);
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t next = p;
      const char32_t cp = utils::next_code_point(text_, next);
      if (cp >= kRangeFirst && cp <= kRangeLast) {
        protect(p, next, false);
      } else {
        copy(p, next);
      }
      return next;
    }
    copy(p, p + 1);
    return p + 1;
  }

  std::size_t command(std::size_t p) {
    if (p + 1 >= text_.size()) {
      copy(p, p + 1);
      return p + 1;
    }
    // The whole run of letters is compared, so "\verbatim" is not taken for "\verb".
    const auto name = letter_run(text_, p + 1);
    if (name.empty()) {
      // An escaped character ("\%", "\\"): copied whole, so its "%" starts no comment.
      std::size_t next = p + 1;
      utils::next_code_point(text_, next);
      copy(p, next);
      return next;
    }
    const std::size_t after = p + 1 + name.size();
    if (name == "verb" || name == "lstinline") return inline_verbatim(p, after);
    if (name == "begin") return environment(p, after);
    if (name == "url" || name == "href") {
      std::size_t q = after;
      while (q < text_.size() && text_[q] == ' ') ++q;
      if (q < text_.size() && text_[q] == '{') {
        // The group is copied in one piece, so step never meets a "%" inside it. When the group
        // does not close, just the command name is copied and the rest is walked as ordinary text.
        // For "\href" this covers the first argument; the link text after it is walked normally.
        if (auto end = group_end(text_, q)) {
          copy(p, *end);
          return *end;
        }
      }
    }
    copy(p, after);
    return after;
  }

  // "\verb|...|", "\verb*|...|", "\lstinline[opts]|...|" or "\lstinline{...}".
  std::size_t inline_verbatim(std::size_t p, std::size_t after) {
    std::size_t open = after;
    if (open < text_.size() && text_[open] == '*') ++open;
    if (text_.substr(p + 1, 9) == "lstinline" && open < text_.size() && text_[open] == '[') {
      const auto close = text_.find(']', open);
      if (close == std::string_view::npos) return copy_to(p, after);
      open = close + 1;
    }
    // A letter, a space or a line feed is not accepted as a delimiter; the command is then copied
    // by itself and scanning goes on right after its name.
    if (open >= text_.size() || is_ascii_letter(text_[open]) || text_[open] == ' ' || text_[open] == '\n')
      return copy_to(p, after);
    const char delimiter = text_[open] == '{' ? '}' : text_[open];
    const auto close = text_.find(delimiter, open + 1);
    const auto line_end = text_.find('\n', open + 1);
    // The closing delimiter must stand on the same line. On the last line `line_end` is npos, the
    // largest value, so any delimiter found passes.
    if (close == std::string_view::npos || close > line_end) return copy_to(p, after);
    copy(p, open + 1);
    // The delimiters stay outside: "\verb|a%b|" becomes "\verb|", a placeholder for "a%b", and
    // "|".
    protect(open + 1, close, true);
    copy(close, close + 1);
    return close + 1;
  }

  std::size_t environment(std::size_t p, std::size_t after) {
    if (after >= text_.size() || text_[after] != '{') return copy_to(p, after);
    const auto close = text_.find('}', after);
    if (close == std::string_view::npos) return copy_to(p, after);
    const std::string_view env = text_.substr(after + 1, close - after - 1);
    // An ordinary environment has just its opening tag copied, so comments and verbatim text in
    // its body are still found.
    if (!is_verbatim_environment(env)) return copy_to(p, close + 1);
    const std::string end_tag = "\\end{" + std::string(env) + "}";
    const auto end = text_.find(end_tag, close + 1);
    // Without an end tag, everything up to the end of the text is protected.
    const std::size_t body_end = end == std::string_view::npos ? text_.size() : end;
    copy(p, close + 1);
    // A comment environment is never printed.
    protect(close + 1, body_end, env != "comment");
    if (end == std::string_view::npos) return text_.size();
    copy(end, end + end_tag.size());
    return end + end_tag.size();
  }

  std::size_t copy_to(std::size_t p, std::size_t end) {
    copy(p, end);
    return end;
  }

  void copy(std::size_t from, std::size_t to) { out_.text.append(text_.substr(from, to - from)); }

  void protect(std::size_t from, std::size_t to, bool printed) {
    // An empty stretch, such as a "%" at the very end of a line, gets no placeholder and no
    // number.
    if (to <= from) return;
    // The number is the span's index, taken before the push. Span 12 is written as U+E000 U+E011
    // U+E012 U+E001.
    const std::size_t number = out_.spans.size();
    out_.spans.push_back({std::string(text_.substr(from, to - from)), printed});
    append_code_point(out_.text, kOpen);
    const std::string digits = std::to_string(number);
    for (char d : digits) append_code_point(out_.text, kDigitZero + static_cast<char32_t>(d - '0'));
    append_code_point(out_.text, kClose);
  }

  std::string_view text_;
  MaskedLatex out_;
};

}  // namespace

MaskedLatex mask_protected_spans(std::string_view text) { return Masker(text).run(); }

std::string unmask_protected_spans(std::string_view masked, const std::vector<ProtectedSpan>& spans) {
  std::string out;
  out.reserve(masked.size());
  std::size_t p = 0;
  while (p < masked.size()) {
    std::size_t next = p;
    // EE is the first byte of U+E000, so this cheap test spares decoding most characters. Anything
    // else is copied byte by byte, which leaves multi-byte characters intact.
    if (static_cast<unsigned char>(masked[p]) != 0xEE || utils::next_code_point(masked, next) != kOpen) {
      out.push_back(masked[p]);
      ++p;
      continue;
    }
    std::size_t number = 0;
    std::size_t digits = 0;
    std::size_t q = next;
    char32_t c = 0;
    while (q < masked.size()) {
      std::size_t after = q;
      c = utils::next_code_point(masked, after);
      if (c < kDigitZero || c > kDigitZero + 9) break;
      // Builds the number digit by digit: U+E011 U+E012 gives 1, then 1 * 10 + 2 = 12.
      number = number * 10 + static_cast<std::size_t>(c - kDigitZero);
      ++digits;
      q = after;
    }
    std::size_t after_close = q;
    // At least one digit, the closing character and a number within the list are all required, so
    // a damaged placeholder cannot index past the spans.
    if (digits > 0 && q < masked.size() && utils::next_code_point(masked, after_close) == kClose &&
        number < spans.size()) {
      // The restored text is not scanned again, so placeholder characters that were protected as
      // spans come back unchanged.
      out += spans[number].text;
      p = after_close;
      continue;
    }
    // Not a whole placeholder (no pass makes one): copied as it stands.
    out.append(masked.substr(p, next - p));
    // Goes on right after the opening character, so a whole placeholder that follows a broken one
    // is still recognised.
    p = next;
  }
  return out;
}

}  // namespace papyrel::latex
