// The one image decoder and PNG encoder. Images are decoded from their bytes, the format
// recognised from the content (PNG, JPEG, GIF, BMP, TIFF, WebP), into 8-bit RGBA: four bytes a
// pixel, rows top to bottom, no padding. Errors are the decoder's own message ("unknown image
// format", "invalid BMP header", libpng's and libjpeg's texts, ...); callers put them in their
// own wording. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

enum class ImageFormat { Png, Jpeg, Gif, Bmp, Tiff, Webp };

// The format the leading bytes announce, or nothing.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// The default pixel cap: an RGBA buffer of 1 GiB.
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 28;

// Decodes the first frame of any supported format. Images of more than `max_pixels` pixels are
// refused ("image too large: {w}x{h}") rather than allocated; callers that take images from
// untrusted archives pass a lower cap. An allocation that fails anyway is "out of memory".
Result<RgbaImage> decode_image(std::string_view bytes, std::uint64_t max_pixels = kMaxImagePixels);

// Small: libpng's default compression. Fast: the lowest deflate effort and no row filters, for
// pictures encoded on the way into a file the user waits for (a larger file, several times faster).
enum class PngSpeed { Small, Fast };

// PNG bytes of RGBA pixels. Errors: "invalid image buffer" (code invalid_argument: fewer than
// width * height * 4 bytes, or no pixels at all) or libpng's message.
Result<std::string> encode_png(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                               PngSpeed speed = PngSpeed::Small);
inline Result<std::string> encode_png(const RgbaImage& image, PngSpeed speed = PngSpeed::Small) {
  return encode_png(image.pixels, image.width, image.height, speed);
}

}  // namespace papyrel::utils
