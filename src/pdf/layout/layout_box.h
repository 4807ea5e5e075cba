// Records shared with the page-layout and figure pipeline: a region found on a page and one
// figure image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace papyrel::pdf {

// One region on a page, in page fractions with y measured downward from the top edge.
struct LayoutBox {
  std::optional<std::string> label;  // "title", "plain_text", "abandon", "figure", ...
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// One figure image: a region of a page (absent for a whole page), its PNG bytes and the page.
struct FigureImage {
  std::optional<LayoutBox> region;
  std::vector<std::uint8_t> png;
  std::uint32_t page = 0;  // 1-based
};

}  // namespace papyrel::pdf
