// Glyphs drawn without a usable text mapping: a font's ligature "ff" whose character map gives no
// character (U+FFFD), a control character, a private-use code or a space. Where the glyph carries a
// name of the standard glyph list ("ff", "fi", "fl", "ffi", "ffl", "f_f_i", "eacute", "uni00E9") that
// says a letter, a figure, a ligature or a punctuation mark, the glyph reads as what its name says
// ("Di\uFFFDerential" reads "Differential"); a ligature is then spelled out as its letters like every
// other. A glyph without such a name keeps its mapping, and so does one named for a symbol.
//
// TeX's default font encoding has no Ł or ł: it draws a stroke (the glyph named "suppress") over an
// L or l. Such a stroke reads as a combining stroke mark, which the letter under it takes (Ł, ł).
//
// Both text engines read glyphs this way: the native one as the interpreter shows each text, the
// second one as each character reaches its text layout.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include <mupdf/fitz.h>

namespace papyrel::pdf {

// The mark a stroke drawn over a letter reads as; the letter it sits on takes it (accents.h).
inline constexpr char32_t kStrokeOverlayMark = U'\u0337';

// What the names of one page's glyphs gave, so each glyph's name is read once per page.
using GlyphNameCache = std::map<std::pair<const fz_font*, int>, int>;

// The character a glyph name stands for by the standard glyph list (components joined by "_" make
// a ligature when they spell one), or 0 when the name stands for none.
int unicode_from_standard_glyph_name(const char* name);

// Whether a glyph's text mapping says nothing of it: none (0 for no character at all, U+FFFD), a
// control character, a private-use code or a space.
bool is_unusable_mapping(int mapped);

// The character a glyph whose mapping is `mapped` (is_unusable_mapping) reads as by its `name`: a
// letter, a figure, a ligature, a punctuation mark (not for a glyph mapped to a space: a space
// named a space stays) or TeX's letter stroke; 0 when the glyph keeps its mapping (no name, or one
// for a symbol: fonts that name their glyphs after symbols, a dingbat's name for every letter of a
// broken encoding, keep the mapping that marks them unreadable).
int character_for_unmapped_glyph(int mapped, const char* name);

// Rewrites, in the text the interpreter is about to show, the characters of glyphs without a
// usable mapping whose names say what they are. Runs inside the engine's error handling (it may
// throw as engine calls do).
void read_unmapped_glyphs_by_name(fz_context* ctx, const fz_text* text, GlyphNameCache& cache);

}  // namespace papyrel::pdf
