// Cheap tests that let the figure pass spend rendering and layout detection only where a figure can
// be: pages whose text captions or mentions a figure, scheme or table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::pdf {

// Page numbers (1-based, ascending, no duplicates) whose text may hold a figure, plus `extra_pages`.
std::vector<std::uint32_t> figure_candidate_pages(const std::vector<std::string>& page_texts,
                                                  const std::vector<std::uint32_t>& extra_pages);
bool page_may_have_figure(std::string_view page_text);
bool caption_line_matches(std::string_view text);

}  // namespace papyrel::pdf
