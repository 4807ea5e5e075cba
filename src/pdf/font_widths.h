// Fonts measured by the width tables the PDF gives them. A simple font's /Widths gives the advance
// of codes FirstChar to LastChar, and for a font the file does not hold it is the only measure of
// the font that was meant. The native engine goes wrong on such tables in three ways:
// - where LastChar lies above 255 (no single-byte code does) it drops the whole table and draws
//   every glyph of the font with no advance, all on one spot; its text layer then takes a letter
//   drawn again on the spot of the same letter for one letter drawn twice (bold made by
//   overprinting) and reads it once: "Million" reads "Milion";
// - a table that measures no code (/Widths no array, FirstChar below 0, past 255 or past LastChar)
//   is thrown away the same way, with the same result;
// - a font the file does not hold is drawn with a font of the engine's own, and where the engine
//   takes its own for the font that was meant ("Arial") it measures each glyph by its own font, not
//   by the table: the glyphs' boxes then leave gaps between letters that the table closes, and the
//   text layer reads them as word gaps ("Mi l l i on").
// The second engine reads a table past code 255 as far as single-byte codes go and measures glyphs
// by it; so does the native engine once the fonts are mended. Before a page is run, the fonts its
// content can reach (its resources, the forms and tiling patterns they hold, the resources of Type
// 3 fonts) have such a LastChar set to 255, a table that measures no code is dropped (the font's own
// glyphs measure it), and a font the file does not hold is measured by its table. Only the engine's
// copy of the document changes (the file is never written).
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace papyrel::pdf {

// Objects the walk looks at, at most (resource dictionaries, fonts, forms and patterns; every
// distinct one once).
inline constexpr int kMaxFontWalkObjects = 20000;
// Fonts the file does not hold that one page loads to measure them by their tables, at most (a real
// page shows a few; the rest keep the engine's own measure).
inline constexpr int kMaxFontsMeasured = 64;

// Mends the width tables of the fonts that the page's content can reach. Never fails: what cannot
// be read is left as it is. Runs on the engine's own thread, outside any engine error handling.
void mend_page_font_widths(fz_context* ctx, pdf_obj* page);

}  // namespace papyrel::pdf
