/*
 * Gives glyphs without a usable text mapping the character their glyph name stands for.
 * read_unmapped_glyphs_by_name walks the spans of a text and rewrites the items in place, asking
 * character_for_unmapped_glyph once for each font and glyph not yet in the cache. That function
 * relies on unicode_from_standard_glyph_name to turn the name into a code point. In the results of
 * both, and in the cache, 0 means that the mapping stays.
 */
#include "pdf/glyph_names.h"

#include <cstring>
#include <string>

#include <unicode/uchar.h>

namespace papyrel::pdf {

namespace {

bool is_private_use(int c) { return (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000; }

// The range includes U+FB05, which ligature_of does not return but a name like "uniFB05" can still
// give.
bool is_ligature(int c) { return c >= 0xFB00 && c <= 0xFB06; }

// Ligatures of the standard glyph list spelled as components ("f_f_i").
int ligature_of(const std::string& letters) {
  if (letters == "ff") return 0xFB00;
  if (letters == "fi") return 0xFB01;
  if (letters == "fl") return 0xFB02;
  if (letters == "ffi") return 0xFB03;
  if (letters == "ffl") return 0xFB04;
  if (letters == "st") return 0xFB06;
  return 0;
}

}  // namespace

int unicode_from_standard_glyph_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // "ff.sc" and the like: the part before the first full stop names the glyph.
  std::string base(name, strcspn(name, "."));
  if (base.find('_') != std::string::npos) {
    std::string letters;
    std::size_t start = 0;
    while (start <= base.size()) {
      // For the last component end is base.size(), so start becomes one more than that and the
      // loop ends.
      const std::size_t end = std::min(base.find('_', start), base.size());
      const int c = fz_unicode_from_glyph_name_strict(base.substr(start, end - start).c_str());
      // The letters are compared as single chars, so each component must be plain ASCII; one that
      // isn't gives up the whole name. "f_f_i" collects "ffi" and yields U+FB03, while "A_B"
      // collects "AB" and yields 0.
      if (c <= 0 || c >= 0x80) return 0;
      letters.push_back(static_cast<char>(c));
      start = end + 1;
    }
    return ligature_of(letters);
  }
  int c = fz_unicode_from_glyph_name_strict(base.c_str());
  // "uniXXXX" and "uXXXX" to "uXXXXXX" name a character by its code.
  if (c <= 0 && base.size() >= 5 && base[0] == 'u') {
    const std::size_t digits = base.starts_with("uni") ? 3 : 1;
    const std::string hex = base.substr(digits);
    // Upper-case digits only, exactly four after "uni" and four to six after "u": "u1F600" gives
    // 0x1F600. Six digits at most also keep the number within an int.
    if ((digits == 3 ? hex.size() == 4 : hex.size() >= 4 && hex.size() <= 6) &&
        hex.find_first_not_of("0123456789ABCDEF") == std::string::npos)
      c = static_cast<int>(std::stol(hex, nullptr, 16));
  }
  // Surrogates, U+FFFD and private-use codes would only swap one unusable mapping for another.
  if (c <= 0 || c == 0xFFFD || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || is_private_use(c)) return 0;
  return c;
}

bool is_unusable_mapping(int mapped) {
  // Negative values are left alone: MuPDF uses -1 for an item that has no character of its own
  // because several glyphs share one.
  return mapped >= 0 && (mapped < 0x20 || mapped == ' ' || mapped == 0xFFFD || is_private_use(mapped));
}

int character_for_unmapped_glyph(int mapped, const char* name) {
  if (name == nullptr) return 0;
  // TeX's stroke for Ł and ł: the letter it is drawn over takes it.
  if (std::strcmp(name, "suppress") == 0) return static_cast<int>(kStrokeOverlayMark);
  const int c = unicode_from_standard_glyph_name(name);
  if (c == 0) return 0;
  const bool letter_like = is_ligature(c) || u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
  // u_ispunct leaves out symbols such as "+" and "$", so glyphs named for those keep their
  // mapping.
  const bool punctuation = c > ' ' && c < 0x7F && u_ispunct(static_cast<UChar32>(c));
  if (letter_like || (punctuation && mapped != ' ')) return c;
  return 0;
}

void read_unmapped_glyphs_by_name(fz_context* ctx, const fz_text* text, GlyphNameCache& cache) {
  for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
    for (int k = 0; k < span->len; ++k) {
      fz_text_item& item = span->items[k];
      if (item.gid < 0 || !is_unusable_mapping(item.ucs)) continue;
      // Glyph numbers mean something only within their font, so the font is part of the key.
      const auto key = std::make_pair(static_cast<const fz_font*>(span->font), item.gid);
      auto found = cache.find(key);
      if (found == cache.end()) {
        char name[64] = {0};
        fz_get_glyph_name(ctx, span->font, item.gid, name, sizeof(name));
        found = cache.emplace(key, character_for_unmapped_glyph(item.ucs, name)).first;
      }
      if (found->second != 0) item.ucs = found->second;
    }
  }
}

}  // namespace papyrel::pdf
