/*
 * Resizes 8-bit images, computes grey levels and cuts rectangles out of RGBA buffers.
 * resize_triangle has axis_taps work out the source pixels and weights for each output column and
 * row, applies the column weights into a float buffer, then the row weights to that buffer, and
 * rounds once at the end through to_byte. rec709_grey and crop_rgba work on their own. Pixel
 * buffers are expected to be as large as their dimensions say.
 */
#include "pdf/image_ops.h"

#include <algorithm>
#include <cmath>

namespace papyrel::pdf {

namespace {

// The contributions of source pixels to one output pixel along one axis.
struct Taps {
  // weights[k] belongs to source pixel first + k, and the weights add up to 1.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Both sizes must be above zero. Shrinking 4 pixels to 2 gives ratio 2: output pixel 0 has its
// centre at 1.0 and a window of source pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, which
// become 3/7, 3/7 and 1/7.
std::vector<Taps> axis_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  // When enlarging, the kernel stays 1 pixel wide and blends neighbours: going from 2 to 4, output
  // pixel 1 has its centre at 0.75 and takes 0.75 of pixel 0 and 0.25 of pixel 1.
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle's support of 1 pixel, widened when shrinking
  for (std::uint32_t o = 0; o < dst; ++o) {
    // Pixel centres lie at half positions; without the 0.5 here and in the distance below, the
    // result would be shifted.
    const double centre = (static_cast<double>(o) + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::max(std::floor(centre - support), 0.0));
    const auto right = static_cast<std::int64_t>(std::min(std::ceil(centre + support), static_cast<double>(src)));
    Taps& t = taps[o];
    t.first = static_cast<std::uint32_t>(left);
    double sum = 0.0;
    std::vector<double> w;
    for (std::int64_t i = left; i < right; ++i) {
      const double d = std::fabs((static_cast<double>(i) + 0.5 - centre) / scale);
      const double k = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(k);
      sum += k;
    }
    if (sum <= 0.0) {
      // A degenerate window (a tiny source): take the nearest pixel.
      const auto nearest = std::min<std::int64_t>(static_cast<std::int64_t>(centre), src - 1);
      t.first = static_cast<std::uint32_t>(nearest);
      t.weights = {1.0f};
      continue;
    }
    // Trim zero weights at both ends.
    std::size_t a = 0, b = w.size();
    while (a < b && w[a] == 0.0) ++a;
    while (b > a && w[b - 1] == 0.0) --b;
    // first has to move along with the dropped weights, or the rest would apply to the wrong
    // pixels.
    t.first += static_cast<std::uint32_t>(a);
    // Dividing by the sum keeps the brightness at the borders, where the window is cut off and the
    // raw weights add up to less.
    for (std::size_t i = a; i < b; ++i) t.weights.push_back(static_cast<float>(w[i] / sum));
  }
  return taps;
}

std::uint8_t to_byte(float v) {
  const float r = std::round(v);
  // Written as a negation so that NaN becomes 0 as well, before the cast that could not represent
  // it.
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<std::uint8_t>(r);
}

}  // namespace

Image8 resize_triangle(const Image8& image, std::uint32_t new_width, std::uint32_t new_height) {
  Image8 out;
  out.channels = image.channels;
  out.width = new_width;
  out.height = new_height;
  // Nothing can be sampled from an empty source, so the output is filled with 255; an empty target
  // yields no pixels at all. This also keeps zero sizes away from the division in axis_taps.
  if (new_width == 0 || new_height == 0 || image.width == 0 || image.height == 0) {
    out.pixels.assign(static_cast<std::size_t>(new_width) * new_height * image.channels, 255);
    return out;
  }
  if (new_width == image.width && new_height == image.height) {
    out.pixels = image.pixels;
    return out;
  }
  const std::uint32_t c = image.channels;
  const auto h_taps = axis_taps(image.width, new_width);
  const auto v_taps = axis_taps(image.height, new_height);

  // Horizontal pass into floats, then the vertical pass into bytes.
  std::vector<float> mid(static_cast<std::size_t>(new_width) * image.height * c);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * c;
    float* out_row = mid.data() + static_cast<std::size_t>(y) * new_width * c;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const Taps& t = h_taps[x];
      // Room for four channels, which the ch < 4 tests below respect.
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = row + static_cast<std::size_t>(t.first + k) * c;
        for (std::uint32_t ch = 0; ch < c && ch < 4; ++ch) acc[ch] += t.weights[k] * static_cast<float>(p[ch]);
      }
      for (std::uint32_t ch = 0; ch < c && ch < 4; ++ch) out_row[static_cast<std::size_t>(x) * c + ch] = acc[ch];
    }
  }
  out.pixels.resize(static_cast<std::size_t>(new_width) * new_height * c);
  const std::size_t mid_row = static_cast<std::size_t>(new_width) * c;
  std::vector<float> acc(mid_row);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const Taps& t = v_taps[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    // Whole rows are added up at a time, so memory is read in order instead of jumping down each
    // column.
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* src = mid.data() + static_cast<std::size_t>(t.first + k) * mid_row;
      for (std::size_t i = 0; i < mid_row; ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * mid_row;
    // Rounding only here keeps the error of the first pass out of the result.
    for (std::size_t i = 0; i < mid_row; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

std::uint8_t rec709_grey(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const float v = 0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g) + 0.0722f * static_cast<float>(b);
  // Pure red gives 0.2126 * 255 = 54.2 and so 54; pure green gives 182.4 and so 182.
  const float rounded = std::floor(v + 0.5f);
  return rounded >= 255.0f ? 255 : static_cast<std::uint8_t>(rounded);
}

Image8 crop_rgba(const std::uint8_t* rgba, std::uint32_t image_width, std::uint32_t image_height, std::uint32_t x,
                 std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t out_channels) {
  // The corner is clamped first, so that the subtractions below cannot wrap around; comparing with
  // what remains also avoids an overflow in x + width. A rectangle that starts outside the image
  // comes out empty.
  x = std::min(x, image_width);
  y = std::min(y, image_height);
  width = std::min(width, image_width - x);
  height = std::min(height, image_height - y);
  Image8 out;
  out.width = width;
  out.height = height;
  out.channels = out_channels;
  out.pixels.resize(static_cast<std::size_t>(width) * height * out_channels);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* src = rgba + (static_cast<std::size_t>(y + row) * image_width + x) * 4;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(row) * width * out_channels;
    if (out_channels == 4) {
      std::copy(src, src + static_cast<std::size_t>(width) * 4, dst);
      continue;
    }
    // Keeps the first out_channels bytes of each 4-byte pixel, so out_channels must not exceed 4,
    // or ch would reach into the next pixel.
    for (std::uint32_t col = 0; col < width; ++col)
      for (std::uint32_t ch = 0; ch < out_channels; ++ch) dst[col * out_channels + ch] = src[col * 4 + ch];
  }
  return out;
}

}  // namespace papyrel::pdf
