/*
 * Adjusts figure regions to the ink of a rendered page, copies them out and decides whether the
 * copy is worth keeping. shrink_box_to_ink and crop_page_region turn page fractions into pixels
 * through pixel_span, while trim_at_dense_band and is_solid_block judge rows by the count from
 * row_ink. The three tests at the end look at the size of the region first and copy pixels only if
 * it passes. holds_pixels has to accept a page before its pixels are read here.
 */
#include "pdf/layout/caption_trim.h"

#include <algorithm>
#include <cmath>

#include "pdf/crop.h"

namespace papyrel::pdf {

namespace {

std::uint32_t to_pixels(double v, std::uint32_t limit) {
  // The range is checked before the cast, because converting a negative, NaN or too large double
  // to an unsigned integer is undefined.
  if (!(v > 0.0)) return 0;  // negative values and NaN
  if (v >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint32_t>(v);
}

// Counts the ink pixels in [left, right) of one row; the caller keeps the row and both ends within
// the page.
std::uint32_t row_ink(const RenderedPage& page, std::uint32_t row, std::uint32_t left, std::uint32_t right) {
  const std::uint8_t* p = page.pixels.data() + (static_cast<std::size_t>(row) * page.width + left) * 4;
  std::uint32_t ink = 0;
  for (std::uint32_t x = left; x < right; ++x, p += 4) ink += is_ink(p) ? 1 : 0;
  return ink;
}

// Step one of the three tests: regions too large for a reliable crop.
bool too_large(const LayoutBox& r) {
  // The sides are fractions of the page. A box 0.95 wide and 0.5 high passes the first two limits,
  // with an area of 0.475, and is caught by the third.
  return r.height > 0.55 || r.width * r.height > 0.5 || (r.width > 0.92 && r.height > 0.48);
}

// The crop of the region when it is at least 32 pixels each way and no solid block.
std::optional<RenderedPage> usable_crop(const RenderedPage& page, const LayoutBox& region) {
  auto crop = crop_page_region(page, region);
  if (!crop || crop->width < 32 || crop->height < 32 || is_solid_block(*crop)) return std::nullopt;
  return crop;
}

}  // namespace

// Rounding outwards keeps partly covered pixels: x = 0.1234 and width = 0.2 on 1000 pixels give
// left 123 and right 324. A box wholly off the page gives an empty span.
PixelSpan pixel_span(const LayoutBox& box, std::uint32_t width, std::uint32_t height) {
  const double W = width;
  const double H = height;
  PixelSpan s;
  s.left = to_pixels(std::floor(box.x * W), width);
  s.right = to_pixels(std::ceil((box.x + box.width) * W), width);
  s.top = to_pixels(std::floor(box.y * H), height);
  s.bottom = to_pixels(std::ceil((box.y + box.height) * H), height);
  return s;
}

LayoutBox trim_at_dense_band(const RenderedPage& page, const LayoutBox& box) {
  const std::uint32_t H = page.height;
  const std::uint32_t W = page.width;
  if (H < 64 || W == 0 || !holds_pixels(page)) return box;
  const auto first = static_cast<std::uint32_t>(std::floor(0.36 * H));
  const auto end = static_cast<std::uint32_t>(std::floor(0.93 * H));
  std::uint32_t run = 0;
  for (std::uint32_t r = first; r < end; ++r) {
    const double fraction = static_cast<double>(row_ink(page, r, 0, W)) / W;
    if (fraction > 0.52) {
      // run counts the dense rows before r, so this holds at the fourth one and r - run is the
      // first row of the band. With 1000 rows and a band from row 600, r is 603 and the cut is 0.6
      // - 0.006 = 0.594.
      if (run > 2) {
        const double cut = static_cast<double>(r - run) / H - 0.006;
        LayoutBox out = box;
        // Only the first band counts: if its cut does not suit the box, the box is returned
        // unchanged and no later band is tried.
        if (cut > box.y + 0.1 && cut < box.y + box.height) out.height = cut - box.y;
        return out;
      }
      ++run;
    } else {
      run = 0;
    }
  }
  return box;
}

std::optional<LayoutBox> shrink_box_to_ink(const RenderedPage& page, const LayoutBox& box) {
  const std::uint32_t W = page.width;
  const std::uint32_t H = page.height;
  if (W < 16 || H < 16 || !holds_pixels(page)) return std::nullopt;
  const PixelSpan s = pixel_span(box, W, H);
  if (!(s.right > s.left + 8) || !(s.bottom > s.top + 8)) return std::nullopt;
  std::uint64_t ink = 0;
  std::uint32_t min_c = UINT32_MAX, max_c = 0, min_r = UINT32_MAX, max_r = 0;
  for (std::uint32_t y = s.top; y < s.bottom; ++y) {
    const std::uint8_t* p = page.pixels.data() + (static_cast<std::size_t>(y) * W + s.left) * 4;
    for (std::uint32_t x = s.left; x < s.right; ++x, p += 4) {
      if (!is_ink(p)) continue;
      ++ink;
      min_c = std::min(min_c, x);
      max_c = std::max(max_c, x);
      min_r = std::min(min_r, y);
      max_r = std::max(max_r, y);
    }
  }
  const double area = std::max<double>(static_cast<double>(s.right - s.left) * (s.bottom - s.top), 1.0);
  // The share of 0.004 governs from 16000 pixels up, where it equals 64; a 200 x 200 span needs
  // 160 ink pixels. Equal extremes mean a single row or column of ink.
  if (ink < 64 || static_cast<double>(ink) / area < 0.004 || min_c == max_c || min_r == max_r) return std::nullopt;
  // The margin is cut to whole pixels: an extent of 330 gives 6.6 and so 6, one of 60 gives the
  // minimum of 2.
  const auto mx = static_cast<std::uint32_t>(std::max((max_c - min_c) * 0.02, 2.0));
  const auto my = static_cast<std::uint32_t>(std::max((max_r - min_r) * 0.02, 2.0));
  // The comparison with mx keeps the unsigned subtraction from wrapping. Clamping to the span
  // means that the margin never reaches past the pixels of the given box.
  const std::uint32_t left = std::max(min_c > mx ? min_c - mx : 0u, s.left);
  const std::uint32_t top = std::max(min_r > my ? min_r - my : 0u, s.top);
  // max_c is the last ink column itself while right is exclusive, hence the extra 1.
  const std::uint32_t right = std::min(max_c + mx + 1, s.right);
  const std::uint32_t bottom = std::min(max_r + my + 1, s.bottom);
  if (right < left + 16 || bottom < top + 16) return std::nullopt;
  LayoutBox out;
  out.label = box.label ? box.label : std::optional<std::string>("figure");
  out.x = static_cast<double>(left) / W;
  out.y = static_cast<double>(top) / H;
  out.width = static_cast<double>(right - left) / W;
  out.height = static_cast<double>(bottom - top) / H;
  return out;
}

std::optional<RenderedPage> crop_page_region(const RenderedPage& page, const LayoutBox& box) {
  if (!holds_pixels(page)) return std::nullopt;
  const PixelSpan s = pixel_span(box, page.width, page.height);
  if (s.right <= s.left + 15 || s.bottom <= s.top + 15) return std::nullopt;
  RenderedPage crop;
  crop.page = page.page;
  crop.width = s.right - s.left;
  crop.height = s.bottom - s.top;
  const std::size_t row_bytes = static_cast<std::size_t>(crop.width) * 4;
  crop.pixels.resize(row_bytes * crop.height);
  // Copied row by row, because a page row is usually longer than a crop row.
  for (std::uint32_t y = 0; y < crop.height; ++y)
    std::copy_n(page.pixels.data() + (static_cast<std::size_t>(s.top + y) * page.width + s.left) * 4, row_bytes,
                crop.pixels.data() + y * row_bytes);
  return crop;
}

bool is_solid_block(const RenderedPage& crop) {
  const std::uint32_t w = crop.width;
  const std::uint32_t h = crop.height;
  if (w == 0 || !holds_pixels(crop)) return false;
  std::uint32_t solid = 0;
  std::uint32_t text_like = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const double f = static_cast<double>(row_ink(crop, y, 0, w)) / w;
    // Rows with up to 8% ink, or from 55% to 72%, count as neither kind.
    if (f > 0.72) {
      ++solid;
    } else if (f > 0.08 && f < 0.55) {
      ++text_like;
    }
  }
  // The divisions by 6 and 20 are integer ones. A crop 100 wide and 200 high is a solid block with
  // at least 34 solid rows and at most 9 text-like ones. Under 20 rows h / 20 is 0, so the answer
  // is false.
  return solid > h / 6 && static_cast<double>(h) / w > 1.1 && text_like < h / 20;
}

bool figure_crop_has_ink(const RenderedPage& page, const std::optional<LayoutBox>& region) {
  if (!region || too_large(*region)) return false;
  auto crop = usable_crop(page, *region);
  return crop && crop_has_figure_ink(*crop);
}

bool blob_crop_has_ink(const RenderedPage& page, const std::optional<LayoutBox>& region) {
  // Looser than too_large: the height may reach 0.58 and there is no rule for wide boxes, so a box
  // 0.95 wide and 0.5 high gets as far as the pixel tests here.
  if (!region || region->height > 0.58 || region->width * region->height > 0.5) return false;
  auto crop = usable_crop(page, *region);
  return crop && crop_has_figure_ink(*crop);
}

bool region_crop_is_usable(const RenderedPage& page, const std::optional<LayoutBox>& region) {
  if (!region) return false;
  // Tables are judged by their box alone, without a look at the pixels: they fail only when they
  // cover at least 0.9 of the page both ways.
  if (region->label == "table") return !(region->width >= 0.9 && region->height >= 0.9);
  if (too_large(*region)) return false;
  // Unlike the two tests above, this one does not ask for figure ink.
  return usable_crop(page, *region).has_value();
}

}  // namespace papyrel::pdf
