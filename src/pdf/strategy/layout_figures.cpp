/*
 * Decides which parts of a PDF page become image crops, text tables or LaTeX formulas.
 * select_layout_figures renders the page, runs the layout detector and cleans up the seed boxes,
 * then takes one of three routes: labelled model boxes with seeds filling the gaps, seeds alone,
 * or blobs of ink. Tables and formulas are tried as text first and fall back to an image region
 * with a warning. Boxes stay in page fractions until encode_region_crops turns them into pixels.
 */
#include "pdf/strategy/layout_figures.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pdf/formula_quality.h"
#include "pdf/layout/caption_trim.h"
#include "pdf/layout/ink_blob.h"
#include "pdf/strategy/text_crops.h"
#include "utils/image.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

double intersection_area(const LayoutBox& a, const LayoutBox& b) {
  // Each side is clamped to 0 before multiplying; two negative sides, from boxes apart on both
  // axes, would otherwise give a positive area.
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return std::max(w, 0.0) * std::max(h, 0.0);
}

// The gap between two extents; 0 when they overlap or touch.
double extent_gap(double s0, double s_len, double k0, double k_len) {
  if (s0 > k0 + k_len) return s0 - (k0 + k_len);
  if (k0 > s0 + s_len) return k0 - (s0 + s_len);
  return 0.0;
}

// Sizes are page fractions. The last test catches wide bands that the others let through: 0.95 by
// 0.5 has an area of only 0.475 and a height below 0.55, yet counts as too large.
bool too_large_for_crop(double width, double height) {
  return height > 0.55 || width * height > 0.5 || (width > 0.92 && height > 0.48);
}

bool has_label(const LayoutBox& box, std::initializer_list<const char*> labels) {
  if (!box.label) return false;
  return std::any_of(labels.begin(), labels.end(), [&](const char* l) { return *box.label == l; });
}

// The crops of `boxes` for which `keep` holds on the page.
template <class Keep>
Result<std::vector<FigureCrop>> crops_kept(const RenderedPage& page, const std::vector<LayoutBox>& boxes, Keep keep) {
  // Boxes too small to crop are already gone from the result, so crops must be matched by their
  // own region and not by their index in `boxes`.
  PAPYREL_TRY(auto crops, encode_region_crops(page, boxes));
  std::vector<FigureCrop> kept;
  for (auto& c : crops)
    if (keep(page, c.region)) kept.push_back(std::move(c));
  return kept;
}

}  // namespace

// Counts every code point from 128 up as two columns, accented Latin letters included, so "né"
// measures 3. next_code_point moves `pos` forward, which is why the loop has no step of its own.
std::size_t text_display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += utils::next_code_point(text, pos) >= 128 ? 2 : 1;
  return width;
}

bool is_text_table(const TableRows& rows) {
  if (rows.size() < 2) return false;
  const std::size_t columns = rows.front().size();
  if (columns < 2 || columns > 8) return false;
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : rows) {
    if (row.size() != columns) return false;
    for (std::size_t c = 0; c < columns; ++c) {
      if (utils::count_code_points(row[c]) > 120) return false;
      widths[c] = std::max(widths[c], text_display_width(row[c]));
    }
  }
  // Each column costs its widest cell plus 4. Three columns of 20, 25 and 23 come to 68 + 12 = 80
  // and still fit; one more column of width would turn the table into an image.
  std::size_t total = 4 * columns;
  for (std::size_t w : widths) total += w;
  return total <= 80;
}

RegionOutcome handle_table_region(PageRenderer& renderer, const std::string& pdf_path, std::uint32_t page,
                                  const LayoutBox& table) {
  RegionOutcome out;
  auto rows = renderer.extract_table_rows(pdf_path, page, table);
  // A failed read and an unsuitable grid take the same fallback below. A grid that passes is
  // returned before the full-page test, so a large table can still come out as text.
  if (rows && is_text_table(*rows)) {
    out.kind = RegionOutcome::Kind::TextTable;
    out.region = table;
    out.rows = std::move(*rows);
    return out;
  }
  const double y = std::max(table.y - 0.004, 0.0);
  // `table.y - y` is the upward padding really applied, so the bottom edge moves down by 0.02 even
  // when the top is clamped. With table.y 0.002 and height 0.3, y becomes 0 and the height 0.322.
  const double height = std::min((table.y - y) + table.height + 0.02, 1.0 - y);
  if (table.width >= 0.9 && height >= 0.9) {
    out.warning = fmt::format(
        "Skipped a full-page table region on page {}; its bounds are too broad for a reliable crop.", page);
    return out;
  }
  out.kind = RegionOutcome::Kind::ImageRegion;
  out.region = LayoutBox{std::string("table"), table.x, y, table.width, height};
  out.warning = fmt::format(
      "Table on page {} preserved as an image: the extracted grid is empty, too wide, or contains spanning text.",
      page);
  return out;
}

// check_formula_latex_quality yields a value when it objects, so a false result means the text is
// good. Text that passes at once is returned untrimmed; otherwise one repaired candidate gets a
// second check.
std::optional<std::string> accept_formula_latex(std::string_view latex) {
  if (!check_formula_latex_quality(latex)) return std::string(latex);
  const std::string t = utils::trim(latex);
  std::string candidate = t;
  // Looks for the first LaTeX row break, two backslashes. A first row of one or two characters is
  // dropped as a stray fragment when at least 24 follow, so "x" before a long second row goes,
  // while "abc" stays.
  if (const auto at = t.find("\\\\"); at != std::string::npos) {
    const std::string before = utils::trim(std::string_view(t).substr(0, at));
    const std::string after = utils::trim(std::string_view(t).substr(at + 2));
    const std::size_t before_chars = utils::count_code_points(before);
    if (before_chars >= 1 && before_chars <= 2 && utils::count_code_points(after) >= 24) candidate = after;
  }
  // An unchanged candidate would only fail the same check again.
  if (candidate == latex) return std::nullopt;
  if (!check_formula_latex_quality(candidate)) return candidate;
  return std::nullopt;
}

RegionOutcome handle_formula_region(PageRenderer& renderer, const std::string& pdf_path, std::uint32_t page,
                                    const RenderedPage& rendered, const LayoutBox& formula,
                                    const std::vector<LayoutBox>& page_boxes) {
  RegionOutcome out;
  // The padded box serves the image fallback only; the text layer is read with the detector's own
  // box.
  const double x = std::max(formula.x - 0.012, 0.0);
  const double width = std::min(formula.width + 0.024, 1.0 - x);
  double y = std::max(formula.y - 0.004, 0.0);
  double height = std::min(formula.height + 0.008, 1.0 - y);
  // Pulls the padding back from neighbouring text that shares some horizontal extent. Comparing
  // with the unpadded formula edges means the formula itself is not cut: for a formula starting at
  // 0.5 and padded to 0.496, a caption ending at 0.498 moves the top to 0.498, but one ending at
  // 0.51 is ignored.
  for (const auto& b : page_boxes) {
    if (!has_label(b, {"title", "plain_text", "table_caption", "figure_caption"})) continue;
    if (!(std::min(x + width, b.x + b.width) - std::max(x, b.x) > 0)) continue;
    const double b_bottom = b.y + b.height;
    if (b_bottom <= formula.y && b_bottom > y) {
      // The height has to be updated before `y`, since it needs the old top to keep the bottom
      // edge in place.
      height = y + height - b_bottom;
      y = b_bottom;
    } else if (b.y >= formula.y + formula.height && y + height > b.y) {
      height = b.y - y;
    }
  }
  const LayoutBox padded{std::string("formula"), x, y, width, height};
  // Comes before the text is read, so a formula that cannot be cropped yields only a warning, even
  // if its LaTeX were readable.
  if (!crop_page_region(rendered, padded)) {
    out.warning = fmt::format("Skipped formula on page {}: crop outside page bounds.", page);
    return out;
  }
  if (auto latex = renderer.extract_formula_latex(pdf_path, page, formula); latex && !latex->empty()) {
    if (auto accepted = accept_formula_latex(*latex)) {
      out.kind = RegionOutcome::Kind::TextFormula;
      out.region = formula;
      out.latex = std::move(*accepted);
      return out;
    }
  }
  // Size matters only for the image fallback; a large formula with acceptable LaTeX has already
  // returned.
  if (too_large_for_crop(width, height)) {
    out.warning = fmt::format("Skipped a page-sized formula region on page {}.", page);
    return out;
  }
  out.kind = RegionOutcome::Kind::ImageRegion;
  out.region = padded;
  out.warning =
      fmt::format("Formula on page {} preserved as an image: its text layer could not be reconstructed reliably.", page);
  return out;
}

Result<std::vector<FigureCrop>> encode_region_crops(const RenderedPage& page, const std::vector<LayoutBox>& boxes) {
  std::uint64_t bytes = 0;
  // The overflow test comes first, because a wrapped byte count could let a short buffer through
  // to the row copies below.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(page.width) * page.height, 4ull, &bytes) ||
      page.pixels.size() < bytes)
    return Err("invalid page bitmap buffer");
  std::vector<FigureCrop> crops;
  for (const auto& box : boxes) {
    const PixelSpan s = pixel_span(box, page.width, page.height);
    // Drops spans under 8 pixels on either side, and also inverted ones, before the subtraction
    // below stores them in unsigned sizes.
    if (s.right < s.left + 8 || s.bottom < s.top + 8) continue;
    const std::uint32_t w = s.right - s.left;
    const std::uint32_t h = s.bottom - s.top;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    // Rows are copied one by one because the page's rows are longer than the crop's. On a page
    // 1000 pixels wide, a crop at left 100, top 50 starts at byte (50 * 1000 + 100) * 4 = 200400.
    for (std::uint32_t y = 0; y < h; ++y)
      std::copy_n(page.pixels.data() + (static_cast<std::size_t>(s.top + y) * page.width + s.left) * 4,
                  static_cast<std::size_t>(w) * 4, rgba.data() + static_cast<std::size_t>(y) * w * 4);
    auto png = utils::encode_png(rgba, w, h);
    if (!png) return Errf("encode crop png: {}", png.error());
    FigureCrop crop;
    crop.region = box;
    crop.png.assign(png->begin(), png->end());
    crop.page = page.page;
    crops.push_back(std::move(crop));
  }
  return crops;
}

// Cuts each seed to its ink, drops those under 0.08 of the page on either side, and joins
// neighbours. Sorting from top to bottom, then left to right, makes the joining independent of the
// order of the seeds, except for boxes with equal corners.
std::vector<LayoutBox> prepare_seed_regions(const RenderedPage& page, const std::vector<LayoutBox>& seeds) {
  std::vector<LayoutBox> kept;
  for (const auto& seed : seeds) {
    auto shrunk = shrink_box_to_ink(page, trim_at_dense_band(page, seed));
    if (shrunk && shrunk->width >= 0.08 && shrunk->height >= 0.08) kept.push_back(std::move(*shrunk));
  }
  if (kept.size() >= 2)
    std::stable_sort(kept.begin(), kept.end(), [](const LayoutBox& a, const LayoutBox& b) {
      if (a.y != b.y) return a.y < b.y;
      return a.x < b.x;
    });
  // One pass joins each box to the first output box within 0.04 on both axes; spans 0.10–0.30 and
  // 0.33–0.50 are 0.03 apart and become 0.10–0.50. A joined box is relabelled "figure", the others
  // keep their label.
  auto merge_pass = [](const std::vector<LayoutBox>& in, bool& merged_any) {
    std::vector<LayoutBox> out;
    for (const auto& s : in) {
      auto k = std::find_if(out.begin(), out.end(), [&](const LayoutBox& k) {
        return extent_gap(s.x, s.width, k.x, k.width) <= 0.04 && extent_gap(s.y, s.height, k.y, k.height) <= 0.04;
      });
      if (k == out.end()) {
        out.push_back(s);
        continue;
      }
      const double x = std::min(k->x, s.x);
      const double y = std::min(k->y, s.y);
      const double right = std::max(k->x + k->width, s.x + s.width);
      const double bottom = std::max(k->y + k->height, s.y + s.height);
      *k = LayoutBox{std::string("figure"), x, y, std::min(right - x, 1.0 - x), std::min(bottom - y, 1.0 - y)};
      merged_any = true;
    }
    return out;
  };
  bool merged = false;
  kept = merge_pass(kept, merged);
  // A box that grew may now be close to one that was too far away before, so passes repeat until
  // nothing joins. Each joining pass shortens the list, so the loop ends.
  while (kept.size() > 1) {
    merged = false;
    kept = merge_pass(kept, merged);
    if (!merged) break;
  }
  return kept;
}

Result<PageFigureSelection> select_layout_figures(PageRenderer& renderer, LayoutDetector& detector,
                                                  const std::string& pdf_path, std::uint32_t page_number,
                                                  std::uint32_t width, const std::vector<LayoutBox>& seeds) {
  // A failure in rendering or layout detection ends the selection, unlike an unreadable text
  // layer, which is tolerated below.
  PAPYREL_TRY(const auto rendered, renderer.render_page(pdf_path, page_number, width));
  PAPYREL_TRY(auto boxes, detect_layout_cached(detector, pdf_path, rendered));
  const auto prepared = prepare_seed_regions(rendered, seeds);
  PageFigureSelection selection;

  // Regions that are the page's own text give no figure; mixed ones are cut to their drawing. The
  // characters are read once, when some region needs them; a page whose text layer cannot be read
  // keeps its regions as found.
  std::optional<std::vector<PageChar>> chars;
  auto figure_parts = [&](const std::vector<LayoutBox>& regions) {
    std::vector<LayoutBox> parts;
    if (regions.empty()) return parts;
    if (!chars) {
      auto read = renderer.page_chars(pdf_path, page_number);
      // A failed read is stored as an empty list, so the optional is set and the read is not tried
      // again for later regions.
      chars = read ? std::move(*read) : std::vector<PageChar>{};
    }
    for (const auto& region : regions)
      if (auto part = figure_part_of_region(rendered, region, *chars)) parts.push_back(std::move(*part));
    return parts;
  };

  // A model that finds no boxes does not end the search: the page then falls through to the seeds
  // or the ink blobs.
  if (detector.is_model_backed() && !boxes.empty()) {
    std::vector<LayoutBox> figures;
    std::vector<LayoutBox> image_regions;
    auto take = [&](RegionOutcome&& outcome) {
      switch (outcome.kind) {
        case RegionOutcome::Kind::TextTable:
          selection.tables.push_back({std::move(outcome.region), std::move(outcome.rows)});
          break;
        case RegionOutcome::Kind::TextFormula:
          selection.formulas.push_back({std::move(outcome.region), std::move(outcome.latex)});
          break;
        case RegionOutcome::Kind::ImageRegion:
          // An image fallback leaves two traces: a region to crop later and the warning that
          // explains it. The warning stays even if the crop is rejected afterwards.
          image_regions.push_back(std::move(outcome.region));
          selection.warnings.push_back(std::move(outcome.warning));
          break;
        case RegionOutcome::Kind::WarningOnly:
          selection.warnings.push_back(std::move(outcome.warning));
          break;
      }
    };
    for (const auto& box : boxes) {
      if (!box.label) continue;
      if (*box.label == "table") {
        take(handle_table_region(renderer, pdf_path, page_number, box));
      } else if (*box.label == "figure") {
        const double x = std::max(box.x - 0.008, 0.0);
        const double y = std::max(box.y - 0.008, 0.0);
        const double w = std::min(box.width + 0.016, 1.0 - x);
        const double h = std::min(box.height + 0.016, 1.0 - y);
        // The limits apply to the padded box, so a figure 0.05 wide passes as 0.066. The area test
        // also drops boxes whose sides both pass, such as 0.1 by 0.09.
        if (w * h < 0.01 || w < 0.06 || h < 0.05 || too_large_for_crop(w, h)) continue;
        figures.push_back(LayoutBox{std::string("figure"), x, y, w, h});
      } else if (*box.label == "formula") {
        take(handle_formula_region(renderer, pdf_path, page_number, rendered, box, boxes));
      }
    }
    for (const auto& seed : prepared) {
      const bool over_figure = std::any_of(figures.begin(), figures.end(),
                                           [&](const LayoutBox& f) { return intersection_area(seed, f) > 0; });
      if (over_figure) continue;
      // A seed may overlap any single text box by up to 8% of its own area. For a seed of 0.5 by
      // 0.4 the limit is 0.016; overlaps with several boxes are not added up.
      const double limit = 0.08 * seed.width * seed.height;
      const bool over_text = std::any_of(boxes.begin(), boxes.end(), [&](const LayoutBox& b) {
        return has_label(b, {"title", "table", "formula", "plain_text", "table_caption", "figure_caption"}) &&
               intersection_area(seed, b) > limit;
      });
      if (!over_text) figures.push_back(seed);
    }
    figures = figure_parts(figures);
    if (!figures.empty()) {
      PAPYREL_TRY(selection.crops, crops_kept(rendered, figures, figure_crop_has_ink));
    }
    // Table and formula images bypass figure_parts, which drops regions made up of the page's own
    // text. Their crops follow the figures and have a separate usability test.
    PAPYREL_TRY(auto region_crops, crops_kept(rendered, image_regions, region_crop_is_usable));
    for (auto& c : region_crops) selection.crops.push_back(std::move(c));
  } else if (!prepared.empty()) {
    PAPYREL_TRY(selection.crops, crops_kept(rendered, figure_parts(prepared), figure_crop_has_ink));
  } else {
    // Boxes from a detector without a model serve as the blobs themselves; in the other cases the
    // ink is searched on the rendered page.
    auto blobs = (!detector.is_model_backed() && !boxes.empty()) ? boxes : detect_ink_blobs(rendered);
    std::vector<LayoutBox> candidates;
    for (const auto& blob : filter_ink_blob_candidates(std::move(blobs))) {
      // Plausibility is judged after trimming, as a blob that passed the filter can be cut down to
      // a box of quite different proportions.
      LayoutBox trimmed = trim_at_dense_band(rendered, blob);
      if (is_plausible_figure_box(trimmed.x, trimmed.y, trimmed.width, trimmed.height))
        candidates.push_back(std::move(trimmed));
    }
    candidates = figure_parts(candidates);
    // This route has gathered no tables, formulas or warnings, so an empty selection loses
    // nothing.
    if (candidates.empty()) return PageFigureSelection{};
    PAPYREL_TRY(selection.crops, crops_kept(rendered, candidates, blob_crop_has_ink));
  }
  for (auto& c : selection.crops) c.page = rendered.page;
  return selection;
}

}  // namespace papyrel::pdf
