/*
 * Works on UTF-8 held as bytes: decoding, trimming, lower-casing, searching, splitting and
 * escaping. The functions that look at whole characters share one loop: next_code_point reads at
 * an offset and moves it on, and the bytes between the old and the new offset are kept, dropped or
 * replaced. Malformed bytes cannot stall such a loop, since each decode moves the offset by at
 * least one. No state is kept between calls. split_lines alone returns views, which last only as
 * long as the text passed in.
 */
#include "utils/text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace papyrel::utils {

// i must be below s.size(), and ASCII must already be dealt with, as a byte below 0x80 would be
// reported as invalid here. On failure the offset moves by one byte, not by the length the lead
// byte promised, so that a valid character right after a broken lead is still read: C3 41 gives
// U+FFFD and then 'A'.
char32_t next_code_point_multibyte(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
  // below the 0x80 of two bytes, and is refused as an overlong form.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// c is not checked, so the caller must pass a real code point, as next_code_point returns; a
// surrogate would come out as bytes that is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes with a copy of the offset, so that i still points at the first character to keep
    // when the loop breaks.
    std::size_t j = i;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    i = j;
  }
  return std::string(s.substr(i));
}

std::string trim_end(std::string_view s) {
  std::size_t end = 0;  // end of the last non-space code point
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = next_code_point(s, i);
    // end moves past each character that is not white space, so white space between words is kept.
    // Blank text leaves it at 0 and gives the empty string.
    if (!is_unicode_whitespace(c)) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!is_unicode_whitespace(next_code_point(s, i))) return false;
  return true;
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Whether the lower-casing of `segment` changes a character that is not ASCII: one that has a
// lower-case mapping of its own, or bytes that are not valid UTF-8 (which the full mapping turns
// into U+FFFD).
bool needs_full_mapping(std::string_view segment) {
  std::size_t i = 0;
  while (i < segment.size()) {
    if (static_cast<unsigned char>(segment[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = next_code_point_multibyte(segment, i);
    // The decoder returns U+FFFD both for a broken byte and for a real U+FFFD in the text; only
    // the bytes EF BF BD are the real one, which needs no mapping.
    if (c == 0xFFFD && segment.substr(at, i - at) != "\xEF\xBF\xBD") return true;
    // A one-to-one mapping is enough to detect a change. The full mapping may still give more
    // characters: U+0130 becomes 'i' and U+0307.
    if (u_tolower(static_cast<UChar32>(c)) != static_cast<UChar32>(c)) return true;
  }
  return false;
}

void append_full_lower(std::string& out, std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string to_lower(std::string_view s) {
  // The full mapping of the whole text, one word at a time: a word is a run of bytes between ASCII
  // white space, which no mapping looks across (the one context-dependent mapping of the root
  // locale, the final sigma, stops at white space). Most words need nothing beyond ASCII, and the
  // bytes of those are lowered in place.
  std::string out(s);
  // out keeps the length of s, which lets one offset serve both in the loop below.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t first_non_ascii = ascii_prefix_length(s);
  if (first_non_ascii == s.size()) return out;

  std::string rebuilt;  // used only once a word's mapping changes its length
  std::size_t copied = 0;  // bytes of `out` already moved to `rebuilt`
  // Starts at the whole word, not at its first non-ASCII byte, because the final sigma rule looks
  // at the letters before it.
  std::size_t i = first_non_ascii;
  while (i > 0 && !is_ascii_space(s[i - 1])) --i;  // back to the start of that word
  while (i < s.size()) {
    if (is_ascii_space(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool ascii = true;
    while (end < s.size() && !is_ascii_space(s[end])) {
      ascii = ascii && static_cast<unsigned char>(s[end]) < 0x80;
      ++end;
    }
    const std::string_view word = s.substr(i, end - i);
    if (!ascii && needs_full_mapping(word)) {
      std::string lowered;
      append_full_lower(lowered, word);
      // A mapping that keeps the byte length overwrites the word in out and leaves the offsets
      // valid, as with U+00C9 (C3 89) to U+00E9 (C3 A9). Once rebuilt holds text, later mapped
      // words go there whatever their length, because the part of out before them is or will be
      // copied from there.
      if (rebuilt.empty() && lowered.size() == word.size()) {
        out.replace(i, word.size(), lowered);
      } else {
        if (rebuilt.empty()) rebuilt.reserve(s.size() + 16);
        // First the bytes since the last rebuilt word, which out already holds in lower case, then
        // the new word. The Kelvin sign U+212A shrinks from three bytes to one, so everything
        // after it moves.
        rebuilt.append(out, copied, i - copied);
        rebuilt += lowered;
        copied = end;
      }
    }
    i = end;
  }
  if (rebuilt.empty() && copied == 0) return out;
  rebuilt.append(out, copied, std::string::npos);
  return rebuilt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(s, i);
    // A replacement character that is really in the input is copied like any other. Each byte that
    // fails to decode gives its own U+FFFD: E2 82 at the end of the text becomes two.
    if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      append_utf8(out, 0xFFFD);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::size_t ascii_prefix_length(std::string_view text) {
  // Page and chunk texts are mostly ASCII: whole 8-byte words of it are skipped at once.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // A byte of 0x80 or more has its top bit set, so one test covers all eight in any byte order.
    // The loop below then finds the exact place inside the word, or finishes the last bytes.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = ascii_prefix_length(text);
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    // C0 and C1 could only start overlong forms; leaving them out here is why the check on the
    // smallest value below needs no case for two bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, past the end of
    // Unicode; both have well-formed bytes and fail only here.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which is one per character only in valid
  // UTF-8.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  // Cuts between code points, so no UTF-8 sequence is split, though a letter and its combining
  // mark can be.
  while (i < s.size() && n < max_chars) {
    next_code_point(s, i);
    ++n;
  }
  return std::string(s.substr(0, i));
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Set when white space follows some output. The space is written only ahead of the next
  // character, so a run at the end never shows.
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII bytes that are no white space is copied at once.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
      ++run;
    }
    if (run > i) {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    bool space;
    if (b < 0x80) {
      space = true;  // the run above stopped at it
    } else {
      // Only characters led by these bytes can be white space (U+0085, U+00A0, U+1680,
      // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
      next = i;
      const char32_t c = next_code_point(text, next);
      space = (b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3) && is_unicode_whitespace(c);
    }
    if (space) {
      pending = !out.empty();
      i = next;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(text.data() + i, next - i);
    i = next;
  }
  return out;
}

std::size_t find_substring(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  const std::size_t k = needle.size();
  if (k == 0) return from;
  // The subtraction cannot wrap, as from was checked above.
  if (k > haystack.size() - from) return std::string_view::npos;
  const char* h = haystack.data();
  const char* n = needle.data();
  if (k == 1) {
    const void* at = std::memchr(h + from, n[0], haystack.size() - from);
    return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - h);
  }
  // Candidates are the places where the needle's first and last bytes both match.
  const std::size_t end = haystack.size() - k + 1;  // one past the last possible start
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(n[0]);
  const __m128i last = _mm_set1_epi8(n[k - 1]);
  // The bound keeps both loads inside the haystack: the second ends at i + k + 15, at most
  // haystack.size(). With 40 bytes and a needle of 5, end is 36 and blocks start at 0 and 16; the
  // loop after this one tests the starts 32 to 35.
  for (; i + 16 <= end; i += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + k - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // Bits are taken from the lowest up, so the first match in the text is returned. The two end
      // bytes already match, which leaves k - 2 to compare; k is at least 2 here.
      if (std::memcmp(h + i + bit + 1, n + 1, k - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < end; ++i)
    if (h[i] == n[0] && h[i + k - 1] == n[k - 1] && std::memcmp(h + i + 1, n + 1, k - 2) == 0) return i;
  return std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // Without end > start, an empty first line would read before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes in the input after the replaced part and never looks at the inserted text,
  // so replacing "a" by "aa" ends.
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // An invalid byte decodes to U+FFFD, which is no control character, so the raw byte is kept.
    const bool control = (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || (c >= 0x7F && c <= 0x9F);
    if (!control) out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // An invalid byte arrives as U+FFFD and is shown as that character, not as its value.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          append_utf8(out, c);
    }
  }
  return out + "\"";
}

}  // namespace papyrel::utils
