// Pixel work shared by the page models: a separable triangle-filter (linear) resize of 8-bit
// images, the Rec. 709 grey level, and copying a rectangle out of an RGBA page.
#pragma once

#include <cstdint>
#include <vector>

namespace papyrel::pdf {

// An 8-bit image: `channels` bytes per pixel, rows top to bottom without padding.
struct Image8 {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 4;
};

// Resizes with a triangle kernel of support 1 pixel, widened by the scale ratio when shrinking,
// so that every source pixel contributes. A same-size resize returns a copy.
Image8 resize_triangle(const Image8& image, std::uint32_t new_width, std::uint32_t new_height);

// 0.2126 R + 0.7152 G + 0.0722 B in 32-bit floats, rounded to the nearest integer (halves up).
std::uint8_t rec709_grey(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The rectangle [x, x + width) × [y, y + height) of an RGBA buffer of `image_width` pixels per row,
// clamped to the image, as an image of `out_channels` (3: RGB, 4: RGBA) bytes per pixel.
Image8 crop_rgba(const std::uint8_t* rgba, std::uint32_t image_width, std::uint32_t image_height, std::uint32_t x,
                 std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t out_channels);

}  // namespace papyrel::pdf
