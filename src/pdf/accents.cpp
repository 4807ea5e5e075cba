#include "pdf/accents.h"

#include <cmath>
#include <cstdlib>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "pdf/glyph_names.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// Marks set above the letter (the dot of an i or j gives way to them).
bool is_mark_above(char32_t mark) {
  const std::uint8_t ccc = u_getCombiningClass(static_cast<UChar32>(mark));
  return ccc == 230 || ccc == 232 || ccc == 234;
}

char32_t dotted_for(char32_t base, char32_t mark) {
  if (!is_mark_above(mark)) return base;
  if (base == U'\u0131') return U'i';
  if (base == U'\u0237') return U'j';
  return base;
}

bool is_stroke_mark(char32_t mark) { return mark >= U'\u0335' && mark <= U'\u0338'; }

// The letter with a stroke through it, which no composition gives (Ł and ł have no decomposition);
// 0 for a letter that takes no stroke.
char32_t stroked(char32_t base) {
  if (base == U'L') return U'\u0141';
  if (base == U'l') return U'\u0142';
  return 0;
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

double right_of(const BBox& b) { return b.x + b.width; }
double bottom_of(const BBox& b) { return b.y + b.height; }

// How far the accent's centre lies from the letter's, in letter widths, when the accent sits over or
// under the letter: its centre within the letter's width (with a quarter of it to spare for slanted
// type) and its box touching the letter's or at most 0.6 of the letter's height away above or
// below. Measured in the letter's width, a small script letter beside the accent's letter (the
// index of "f̂_j") stands farther off than the letter itself.
std::optional<double> accent_offset(const BBox& accent, const BBox& letter) {
  if (!(letter.width > 0.0) || !(letter.height > 0.0)) return std::nullopt;
  const double centre = accent.x + accent.width / 2.0;
  const double spare = 0.25 * letter.width;
  if (centre < letter.x - spare || centre > right_of(letter) + spare) return std::nullopt;
  const double above = letter.y - bottom_of(accent);
  const double below = accent.y - bottom_of(letter);
  if (std::max(above, below) > 0.6 * letter.height) return std::nullopt;
  return std::fabs(centre - (letter.x + letter.width / 2.0)) / letter.width;
}

// The letter gets the mark: composed where a composed character exists, else kept in `mark` when
// that is free. False when neither is possible (a third accent on one letter).
bool put_mark(TextChar& letter, char32_t mark) {
  if (letter.mark == 0) {
    if (const char32_t with_stroke = is_stroke_mark(mark) ? stroked(letter.ch) : 0) {
      letter.ch = with_stroke;
      return true;
    }
    const char32_t base = dotted_for(letter.ch, mark);
    if (const auto* n = nfc()) {
      const UChar32 composed = n->composePair(static_cast<UChar32>(base), static_cast<UChar32>(mark));
      if (composed >= 0) {
        letter.ch = static_cast<char32_t>(composed);
        return true;
      }
    }
    letter.ch = base;
    letter.mark = mark;
    return true;
  }
  return false;
}

// Letters drawn this many places before or after their accent in content order are looked at.
constexpr std::size_t kNeighbours = 4;

}  // namespace

std::optional<char32_t> combining_mark_of(char32_t c) {
  switch (c) {
    case U'\u00A8': return U'\u0308';  // diaeresis
    case U'\u00B4': return U'\u0301';  // acute
    case U'`': return U'\u0300';       // grave (TeX's encoding maps its grave accent to the backquote)
    case U'\u02CB': return U'\u0300';  // modifier grave
    case U'\u02C6': return U'\u0302';  // circumflex
    case U'\u02DC': return U'\u0303';  // small tilde
    case U'\u00B8': return U'\u0327';  // cedilla
    case U'\u02DA': return U'\u030A';  // ring above
    case U'\u02DD': return U'\u030B';  // double acute
    case U'\u02C7': return U'\u030C';  // caron
    case U'\u02D8': return U'\u0306';  // breve
    case U'\u00AF': return U'\u0304';  // macron
    case U'\u02C9': return U'\u0304';  // modifier macron
    case U'\u02D9': return U'\u0307';  // dot above
    case U'\u02DB': return U'\u0328';  // ogonek
    default: break;
  }
  if (c >= 0x0300 && c <= 0x036F) return c;
  return std::nullopt;
}

std::optional<std::vector<TextChar>> with_drawn_accents_composed(const std::vector<TextChar>& chars) {
  std::optional<std::vector<TextChar>> out;
  std::vector<bool> dropped;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const auto mark = combining_mark_of(chars[k].ch);
    if (!mark) continue;
    const std::vector<TextChar>& current = out ? *out : chars;
    std::optional<std::size_t> best;
    double best_offset = 0.0;
    const std::size_t from = k > kNeighbours ? k - kNeighbours : 0;
    const std::size_t to = std::min(chars.size(), k + kNeighbours + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (j == k || (out && dropped[j]) || !is_letter(current[j].ch) || combining_mark_of(current[j].ch)) continue;
      const auto offset = accent_offset(chars[k].bbox, current[j].bbox);
      // The letter drawn after the accent wins a tie, as TeX draws them.
      if (offset && (!best || *offset < best_offset || (*offset == best_offset && j > k && *best < k))) {
        best = j;
        best_offset = *offset;
      }
    }
    // TeX's letter stroke over no letter is no text of its own.
    const bool lone_stroke = !best && chars[k].ch == kStrokeOverlayMark;
    if (!best && !lone_stroke) continue;
    if (!out) {
      out = chars;
      dropped.assign(chars.size(), false);
    }
    if (lone_stroke || put_mark((*out)[*best], *mark)) dropped[k] = true;
  }
  if (!out) return std::nullopt;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < out->size(); ++k)
    if (!dropped[k]) (*out)[kept++] = std::move((*out)[k]);
  out->resize(kept);
  return out;
}

std::string compose_accented_letters(std::string_view text) {
  if (utils::ascii_prefix_length(text) == text.size()) return std::string(text);
  const icu::Normalizer2* n = nfc();
  // A dotless i or j before a mark above: the dotted letter, as the composed form has it.
  std::string dotted;
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = utils::next_code_point(text, i);
    if ((c == U'\u0131' || c == U'\u0237') && i < text.size()) {
      std::size_t j = i;
      const char32_t next = utils::next_code_point(text, j);
      if (dotted_for(c, next) != c) {
        dotted.push_back(c == U'\u0131' ? 'i' : 'j');
        changed = true;
        continue;
      }
    }
    dotted.append(text.substr(at, i - at));
  }
  const std::string_view source = changed ? std::string_view(dotted) : text;
  if (n == nullptr) return std::string(source);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(source.data(), static_cast<int32_t>(source.size()));
  if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(source);
  std::string out;
  out.reserve(source.size());
  icu::StringByteSink<std::string> sink(&out);
  status = U_ZERO_ERROR;
  n->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(source);
  return out;
}

}  // namespace papyrel::pdf
