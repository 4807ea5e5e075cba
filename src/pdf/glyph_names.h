// Glyphs drawn without a usable text mapping: a font's ligature "ff" whose character map gives no
// character (U+FFFD), a control character, a private-use code or a space. Where the glyph carries a
// name of the standard glyph list ("ff", "fi", "fl", "ffi", "ffl", "f_f_i", "eacute", "uni00E9") that
// says a letter, a figure, a ligature or a punctuation mark, the glyph reads as what its name says
// ("Di\uFFFDerential" reads "Differential"); a ligature is then spelled out as its letters like every
// other. A glyph without such a name keeps its mapping, and so does one named for a symbol.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include <mupdf/fitz.h>

namespace papyrel::pdf {

// What the names of one page's glyphs gave, so each glyph's name is read once per page.
using GlyphNameCache = std::map<std::pair<const fz_font*, int>, int>;

// The character a glyph name stands for by the standard glyph list (components joined by "_" make
// a ligature when they spell one), or 0 when the name stands for none.
int unicode_from_standard_glyph_name(const char* name);

// Rewrites, in the text the interpreter is about to show, the characters of glyphs without a
// usable mapping whose names say what they are. Runs inside the engine's error handling (it may
// throw as engine calls do).
void read_unmapped_glyphs_by_name(fz_context* ctx, const fz_text* text, GlyphNameCache& cache);

}  // namespace papyrel::pdf
