// Letters and the accents drawn apart from them. TeX's default font encoding, and other producers,
// draw an accented letter as two glyphs: the letter and a spacing accent (¨ ´ ` ˆ ˜ ¸ ˚ ˝ ˇ ˘ ¯ ˙)
// set over or under it; the text layer then reads "Universit¨at". Where the accent's box sits over
// or under a letter's box, the two are read as the accented letter in its composed form ("ä";
// "β̂", the letter and a combining mark, where no composed character exists). An accent with no
// letter under it stays as it is. TeX's stroke through an L or l (glyph_names.h) makes Ł or ł the
// same way; a stroke through no letter is dropped. The second engine puts such pairs together
// itself, as the letter and a combining mark; its text is brought to the same composed form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/structured_page.h"

namespace papyrel::pdf {

// The combining mark a spacing accent stands for (¨ -> U+0308), the mark itself for a combining
// mark (U+0300..U+036F), nothing for every other character.
std::optional<char32_t> combining_mark_of(char32_t c);

// The characters with every accent drawn over or under a letter put on that letter (`ch` becomes
// the composed letter, or the letter keeps `ch` and gets the mark in `mark`) and the accent's own
// character left out; nothing when no accent sits on a letter (the usual case, which copies
// nothing). Accents are matched to letters near them in content order (the letter drawn right
// before or after its accent).
std::optional<std::vector<TextChar>> with_drawn_accents_composed(const std::vector<TextChar>& chars);

// The text in composed form (NFC), with a dotless i or j that carries a mark above read as i or j
// ("ı" + U+0308 -> "ï"). Text that needs no change is returned as it is.
std::string compose_accented_letters(std::string_view text);

}  // namespace papyrel::pdf
