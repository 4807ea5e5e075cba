// The shape of one line beside a title: body prose, a statement cut short, a section heading, a
// parenthetical note, a formula fragment, or a line ending in a word that makes a title run on.
// Title and abstract extraction reject candidate lines with them. Pure functions of one line.
#pragma once

#include <string_view>

namespace papyrel::metadata {

bool is_prose_sentence(std::string_view line);
bool starts_with_citation_connector(std::string_view line);
bool is_statement_fragment(std::string_view line);
bool ends_with_connector_word(std::string_view line);
bool is_heading_phrase_line(std::string_view line);
bool is_parenthetical_line(std::string_view line);
bool is_section_heading_line(std::string_view line);
bool is_formula_fragment_line(std::string_view line);
bool is_upper_letter(char32_t c);

}  // namespace papyrel::metadata
