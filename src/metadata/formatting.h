// Synthetic formatting of plain text: one styled run per line, headings bold and larger, equation
// lines marked "math", so page views, search hits and the title pass can tell headings from body.
#pragma once

#include <string_view>
#include <vector>

#include "chunking/chunk.h"

namespace papyrel::metadata {

// One segment per line of `text` (a single empty segment for an empty text). Never fails.
std::vector<chunking::TextSegment> format_text_segments(std::string_view text);

}  // namespace papyrel::metadata
