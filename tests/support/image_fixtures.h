// Pictures for tests: JPEG bytes of given pixels, written by libjpeg (the decoder's tests and the
// DOCX export's pictures both need real JPEG files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace papyrel::testing {

// JPEG bytes of `pixels` (rows top to bottom, `components` 3 for RGB or 4 for RGBA with the alpha
// ignored), without chroma subsampling so that colours survive closely at high quality.
std::string encode_jpeg(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                        int components, int quality = 90);

}  // namespace papyrel::testing
