// JPEG data the tests encode themselves, at quality 100 without chroma subsampling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace papyrel::testing {

// How the samples are laid out: 1 byte a pixel (grey), 3 (RGB), 4 (CMYK, stored as CMYK) or 4
// (RGBA, alpha dropped and stored as YCbCr).
enum class JpegInput { Grey, Rgb, Cmyk, Rgba };

std::string encode_jpeg(const std::vector<std::uint8_t>& samples, std::uint32_t width, std::uint32_t height,
                        JpegInput input);

}  // namespace papyrel::testing
