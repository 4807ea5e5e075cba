// Abstract extraction from the plain text of a paper, for English and Chinese layouts: run-on
// front pages, an abstract heading (inline or as a block), keywords listed before the abstract,
// and a paragraph scan of the front-matter block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace papyrel::metadata {

// Words separated by single spaces; absent when nothing was found, present but empty when the
// clean-up removed the whole candidate.
std::optional<std::string> extract_abstract(std::string_view text);
// Cleans a candidate; `document_text` (may be empty) is searched for a title glued to its front.
std::string finish_abstract(std::string_view candidate, std::string_view document_text);
// The text before the earliest keywords or introduction marker, trimmed.
std::string find_abstract_end(std::string_view text);
bool has_enough_words(std::string_view text, std::size_t min_words, std::size_t min_cjk);
bool is_publisher_notice_line(std::string_view line);

}  // namespace papyrel::metadata
