// TIFF pictures of a Word file re-encoded as PNG so the editor can show them. An image larger than
// MAX_TIFF_PIXELS is refused rather than decoded: a small crafted file may declare a huge page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::docx {

inline constexpr std::uint64_t MAX_TIFF_PIXELS = 40'000'000;

// The first page of a TIFF image as PNG bytes (8-bit RGBA), or the decoder's or encoder's error
// ("not a TIFF image" when the bytes are something else).
Result<std::string> convert_tiff_to_png(std::string_view tiff_bytes);

}  // namespace papyrel::docx
