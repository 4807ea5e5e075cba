// Pages set by pdflatex for judging page text against what the page shows: the tests write the
// LaTeX source, pdflatex sets it, and the text read from the PDF is compared with the words of the
// source. Also the counts that tell text from the page apart: letters with their accent beside them
// and words of the source that the text lost.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::testing {

// Whether pdflatex can be run.
bool have_pdflatex();

// Sets `latex` (a whole document) with pdflatex in `dir` as `<name>.tex`; the PDF's path, or
// nothing when pdflatex is missing or fails.
std::optional<std::filesystem::path> set_with_pdflatex(const std::filesystem::path& dir, std::string_view latex,
                                                       std::string_view name = "page");

// A page of running text in the default font encoding whose lines end at known words: compounds
// broken at their own hyphen ("well-known", "state-of-the-art"), first halves of suspended compounds
// before "and" and "or" ("pre- and post-processing"), long words that TeX hyphenates, set in columns
// of several widths so the breaks fall in many places, and a last paragraph set so loosely that its
// word gaps are wider than the gaps between columns of most pages.
struct KnownWordsPage {
  std::string latex;
  std::string words;  // the text as written, one space between words
};
KnownWordsPage known_words_page();

// A first page set by pdflatex in TeX's default font encoding (Computer Modern), which draws some
// letters its own way: Œ œ Æ æ Ø ø ß as glyphs of their own, Ł and ł as a stroke drawn over L and
// l, and the ligatures ff fi fl ffi ffl as single glyphs. A title, a byline and a paragraph; the
// text layer maps the ligature glyphs as `ligatures` says (a glyph mapped to a space or to U+FFFD,
// or a file with no text mapping at all, has only its glyph name to tell what it is).
enum class LigatureMapping { as_set, to_space, to_replacement_character, no_text_mapping };
struct LettersPage {
  std::string latex;
  std::string title;  // as printed
  std::string words;  // every word of the page, one space between words
};
LettersPage letters_page(LigatureMapping ligatures);

// Lines of `pdftotext -raw` text that end in a hyphen after a letter and are followed by a line
// starting with a letter: the hyphens the page shows at line ends.
std::size_t count_line_end_hyphens(std::string_view raw_text);

// How many occurrences of the words of `source` (split at white space, closing punctuation dropped,
// inner hyphens kept; three characters or more) `text` lacks, counted the same way: a word joined to
// its neighbour, a compound that lost its hyphen and a broken word that kept it are each missing.
std::size_t missing_source_words(std::string_view source, std::string_view text);
// The same words, each as often as it is missing.
std::vector<std::string> missing_source_word_list(std::string_view source, std::string_view text);

// Spacing accents (¨ ´ ` ˆ ˜ ¸ ˚ ˝ ˇ ˘ ¯ ˙) standing right beside a letter: a letter and its accent
// read as two characters. The grave accent, which is also the ASCII backquote, counts only between
// two letters.
std::size_t count_accent_breaks(std::string_view text);

}  // namespace papyrel::testing
