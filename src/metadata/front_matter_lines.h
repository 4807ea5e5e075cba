// What the lines of a paper's front matter are when they are not its title or abstract text: a
// publisher's or journal's banner, a label of the article's or the document's kind, a link or
// identifier, a date or copyright line, an affiliation, a list of authors, an entry of a table of
// contents. Each test describes a kind of line, never one publisher's wording. Pure functions of
// one line (trimmed inside); none fails, logs or keeps state.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace papyrel::metadata {

// A line that is never title or abstract text: the banners, labels, links, notes, dates, citations
// and author or affiliation lists of a front page (an empty line too).
bool is_journal_boilerplate_line(std::string_view line);
// A line of an institution and its address.
bool is_affiliation_line(std::string_view line);
// An affiliation line opening with its footnote number glued to the institution ("1Department").
bool is_numbered_affiliation_line(std::string_view line);
// A line of author names (with marks, e-mail addresses, "and", commas, a byline).
bool is_author_list_line(std::string_view line);
// An author footnote mark in the text ('#', '†', '‡', '§', '*').
bool has_author_mark(std::string_view text);
// Names carrying numeric affiliation marks ("Smith1, Jones2").
bool has_numbered_author_marks(std::string_view line);
std::size_t count_ascii_digits(std::string_view text);
bool has_ascii_digit(std::string_view text);
// Words that look like capitalised names (marks stripped, more than one letter).
std::size_t count_capitalised_tokens(const std::vector<std::string_view>& words);
// Pieces between commas (also U+FF0C when `fullwidth_too`), trimmed, empty pieces dropped.
std::vector<std::string_view> split_comma_pieces(std::string_view text, bool fullwidth_too);

// A document's kind alone on its line ("Software Manual", "Vignette", "Technical Report No. 12").
bool is_document_kind_line(std::string_view line);
// The authors introduced by "by" ("by Gregory R. Warnes").
bool is_byline(std::string_view line);
// An entry of a table of contents: a dot leader, or a numbered section heading ending in a page
// number.
bool is_contents_line(std::string_view line);
// A page of a table of contents: three entries or more, or at least two in five of its lines. Its
// lines are no title's source.
bool is_contents_page(std::string_view page);

}  // namespace papyrel::metadata
