// Image data the tests encode themselves: CCITT fax (Group 4, Group 3 with end-of-line codes,
// Group 3 without them), PNG-predicted rows, and a Flate bomb.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_jpeg.h"

namespace papyrel::figures {

enum class FaxScheme { Group4, Group3Eol, Group3NoEol };
// A bilevel picture (grey bytes: 0 black, anything else white) as CCITT data of the scheme.
std::string encode_ccitt(const std::vector<std::uint8_t>& grey, int width, int height, FaxScheme scheme);

// Rows of `row_bytes` each prefixed with the PNG filter `type` (0 to 4) applied with `bpp` bytes a
// pixel.
std::string png_predict(const std::vector<std::uint8_t>& data, std::size_t row_bytes, std::size_t bpp, int type);

// 8-bit samples of 1, 3 or 4 (CMYK) bytes a pixel as JPEG.
inline std::string encode_jpeg(const std::vector<std::uint8_t>& samples, int width, int height, int components) {
  return encode_jpeg(samples, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     components == 1 ? testing::JpegInput::Grey
                                     : (components == 3 ? testing::JpegInput::Rgb : testing::JpegInput::Cmyk));
}

// A test picture: a dark diagonal band and a dark frame on white, `components` bytes a pixel.
std::vector<std::uint8_t> test_picture(int width, int height, int components);

}  // namespace papyrel::figures
