// Clean-up of text read out of a PDF text layer: rejoins hyphenated words, puts reference-list
// entries and back-matter headings on lines of their own, reflows hard-wrapped lines into
// paragraphs and spells out ligatures. It removes no content, only white space and the hyphens of
// broken words: the hyphen of a compound ("well-known", "non-Gaussian") and of a compound's first
// half before a conjunction ("pre- and post-processing") stays, also across a line end. Cleaning a
// cleaned text again changes none of its words or hyphens, only white space.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::pdf {

class InlineWords;
class WordVocabulary;

// Letters and their accents composed (accents.h), then the six steps below, in this order. Hyphens
// are decided as line_end_hyphens.h says, from the words of the text itself (or, when given, those
// of the whole document it belongs to) and a word list: the process's (word_vocabulary.h's
// shared_hyphenation_words) unless one is given.
std::string clean_extracted_pdf_text(std::string_view text);
std::string clean_extracted_pdf_text(std::string_view text, const WordVocabulary* words);
std::string clean_extracted_pdf_text(std::string_view text, const WordVocabulary* words, const InlineWords* document);

std::string dehyphenate_lines(std::string_view text);
// `words` may be null: then only the text tells a compound from a broken word.
std::string dehyphenate_lines(std::string_view text, const WordVocabulary* words);
std::string dehyphenate_lines(std::string_view text, const WordVocabulary* words, const InlineWords* document);
std::string split_bracket_reference_runs(std::string_view text);
std::string split_numbered_reference_runs(std::string_view text);
std::string split_inline_section_headings(std::string_view text);
std::string reflow_wrapped_lines(std::string_view text);
// The typographic ligatures spelled out as their letters ("ﬁ" -> "fi"; ff fl ffi ffl ſt st alike).
// Letters are never spelled out: Œ œ Æ æ Ĳ ĳ Ø ø ß Ł ł stay as they are.
std::string normalize_extracted_chars(std::string_view text);

bool looks_like_formula_or_table_line(std::string_view line);
bool starts_like_continuation(std::string_view line);

}  // namespace papyrel::pdf
