// Title extraction from the plain text of a paper's first pages: three layout rules, then a scored
// pass over a front window (candidates from builders, single lines and heading-sized runs), ranked
// and assembled into the final title.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::metadata {

// --- Title text terms and clean-up -------------------------------------------------------------

// CJK ideographs count one word each once a text holds two or more of them.
std::size_t count_title_words(std::string_view text);
std::size_t count_cjk_ideographs(std::string_view text);
bool is_cjk_or_upper(char32_t c);
bool is_lower_letter(char32_t c);
bool looks_like_author_line(std::string_view line);
std::string clean_title(std::string_view text);

// --- Scored pass -------------------------------------------------------------------------------

struct TitleCandidate {
  std::vector<std::string> parts;  // joined with single spaces
  std::size_t word_count = 0;
  std::size_t position = 0;        // window line where the candidate starts
  float score = 0.0f;
};

struct TitleCandidates {
  std::vector<std::string> window_lines;
  std::vector<TitleCandidate> candidates;  // in creation order
};

// Nothing when the front window has no non-empty segment among its first 30. `author_metadata`
// (the PDF's Author entry, or empty) helps tell a byline from a title of the same shape.
std::optional<TitleCandidates> collect_title_candidates(std::string_view text, std::string_view author_metadata = {});
std::optional<std::string> assemble_title(std::vector<TitleCandidate> candidates,
                                          const std::vector<std::string>& window_lines,
                                          std::string_view author_metadata = {});

// The paper's title, cleaned, or nothing.
std::optional<std::string> extract_title(std::string_view text);
// The same where the document's author metadata is known.
std::optional<std::string> extract_title(std::string_view text, std::string_view author_metadata);

}  // namespace papyrel::metadata
