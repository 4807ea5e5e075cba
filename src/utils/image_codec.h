// Decoding of the raster formats a user's images come in (PNG, JPEG, TIFF), recognised by their
// signature, and PNG encoding. Pure functions over byte buffers, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

enum class ImageFormat { Png, Jpeg, Tiff, Unknown };

// 8 bits per channel, rows top to bottom without padding; `channels` is 3 (RGB) or 4 (RGBA).
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 4;
  std::vector<std::uint8_t> pixels;
};

ImageFormat detect_image_format(std::string_view bytes);

// Errors carry the library's message, or "unsupported image format" / "out of memory".
Result<DecodedImage> decode_image(std::string_view bytes);

// PNG bytes of the image. `fast` trades file size for speed (lowest deflate level).
Result<std::string> encode_png(const DecodedImage& image, bool fast = false);

}  // namespace papyrel::utils
