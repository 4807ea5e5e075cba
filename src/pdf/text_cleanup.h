// Clean-up of text read out of a PDF text layer: rejoins hyphenated words, puts reference-list
// entries and back-matter headings on lines of their own, reflows hard-wrapped lines into
// paragraphs and spells out ligatures. It removes no content, only white space and the hyphens of
// broken words.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::pdf_import {

// The six steps below, in this order.
std::string clean_extracted_pdf_text(std::string_view text);

std::string dehyphenate_lines(std::string_view text);
std::string split_bracket_reference_runs(std::string_view text);
std::string split_numbered_reference_runs(std::string_view text);
std::string split_inline_section_headings(std::string_view text);
std::string reflow_wrapped_lines(std::string_view text);
// Ligatures and a few digraph letters spelled out ("ﬁ" -> "fi", "Æ" -> "AE").
std::string normalize_extracted_chars(std::string_view text);

bool looks_like_formula_or_table_line(std::string_view line);
bool starts_like_continuation(std::string_view line);

}  // namespace papyrel::pdf_import
