/*
 * Reads LaTeX byte by byte without parsing it: groups are found by counting braces, and the first
 * byte of a UTF-8 character tells how far to step.
 */
#include "commands/latex/sanitize/latex_scan.h"

namespace papyrel::commands::latex {

std::optional<std::size_t> group_end(std::string_view text, std::size_t open) {
  long depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::string_view letter_run(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  return text.substr(pos, end - pos);
}

std::string replace_plain(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position without moving `last`, so the loop below would
  // never end.
  if (from.empty()) return text;
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(text, last, pos - last);
    out += to;
    last = pos + from.size();
    pos = text.find(from, last);
  }
  out.append(text, last, std::string::npos);
  return out;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A continuation byte or an invalid lead counts as one byte, so that a caller's scan still moves
  // on.
  return 1;
}

}  // namespace papyrel::commands::latex
