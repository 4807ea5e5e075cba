/*
 * Renders PDF pages to RGBA and PNG, and rebuilds table rows from the characters of a page region.
 * Rendering opens the document afresh through the renderer's binding, while region reads go
 * through a cache of one page's characters, guarded by a mutex. A miss fills that cache with the
 * whole page, then the region is cut out as a copy. Table reading groups that copy into rows by
 * height on the page, splits rows into cells at wide gaps, and lines the cells up under columns
 * derived from their centres.
 */
#include "pdf/render/pdfium_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pdf/text_quality.h"
#include "utils/image.h"
#include "utils/text.h"

namespace papyrel::pdf {

PdfiumRenderer::PdfiumRenderer(PdfiumBinding binding) : pdfium(std::move(binding)) {}

Result<RenderedPage> PdfiumRenderer::render_page(const std::string& pdf_path, std::uint32_t page_num,
                                                 std::uint32_t target_width) {
  return render_pdf_page(*this, pdf_path, page_num, target_width);
}

Result<TableRows> PdfiumRenderer::extract_table_rows(const std::string& pdf_path, std::uint32_t page_num,
                                                     const LayoutBox& region) {
  return pdf::extract_table_rows(*this, pdf_path, page_num, region);
}

Result<std::string> PdfiumRenderer::extract_formula_latex(const std::string& pdf_path, std::uint32_t page_num,
                                                          const LayoutBox& region) {
  return pdf::extract_formula_latex(*this, pdf_path, page_num, region);
}

// Succeeds with an empty list, so a caller cannot tell a renderer without character reading from a
// page without characters.
Result<std::vector<PageChar>> PageRenderer::page_chars(const std::string&, std::uint32_t) {
  return std::vector<PageChar>{};
}

Result<std::vector<PageChar>> PdfiumRenderer::page_chars(const std::string& pdf_path, std::uint32_t page_num) {
  // Every character whose centre lies on the page (grown by the reader's margin).
  PAPYREL_TRY(auto chars, load_region_chars(*this, pdf_path, page_num, LayoutBox{std::nullopt, 0.0, 0.0, 1.0, 1.0}));
  // Only the returned copy loses its whitespace; the cached page keeps it for table reading.
  std::erase_if(chars, [](const PageChar& c) { return utils::is_unicode_whitespace(c.ch); });
  return chars;
}

// The renderer owns the binding, and with it the process-wide engine lock, so bindings on other
// threads wait until this renderer is gone.
Result<std::unique_ptr<PdfiumRenderer>> load_pdfium() {
  PAPYREL_TRY(auto binding, bind_pdfium());
  return std::make_unique<PdfiumRenderer>(std::move(binding));
}

namespace {

// Converting a NaN or out-of-range float to an integer is undefined, so both are handled before
// the cast. The int32 maximum becomes 2147483648 as a float, which no longer fits; hence >= rather
// than >.
std::int32_t saturating_round(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);  // halves away from zero
  if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// Scales to the target width, but never below 400 pixels, and keeps the aspect ratio. A 612 x 792
// page with target 1224 has scale 2 and gives 1224 x 1584; with target 100 it is drawn 400 wide
// and 518 high.
std::pair<std::int32_t, std::int32_t> rendered_page_size(float page_width, float page_height,
                                                         std::uint32_t target_width) {
  const float w = static_cast<float>(std::max<std::uint32_t>(target_width, 400));
  const float scale = w / page_width;
  return {saturating_round(page_width * scale), saturating_round(page_height * scale)};
}

Result<RenderedPage> render_pdf_page(PdfiumRenderer& renderer, const std::string& pdf_path, std::uint32_t page_num,
                                     std::uint32_t target_width) {
  // Page 0 must stop here: the unsigned page_num - 1 below would wrap to a huge index.
  if (page_num == 0) return Err("page_num is 1-based");
  auto doc = renderer.pdfium.load_document(pdf_path);
  if (!doc) return Errf("pdfium load: {}", doc.error());
  auto page = doc->load_page(page_num - 1);
  if (!page) return Errf("pdfium page {}: {}", page_num, page.error());
  const auto [width, height] = rendered_page_size(page->width(), page->height(), target_width);
  auto pixels = page->render_rgba(width, height, doc->has_form());
  if (!pixels) return Errf("pdfium render page {}: {}", page_num, pixels.error());
  RenderedPage rendered;
  rendered.pixels = std::move(*pixels);
  rendered.page = page_num;
  rendered.width = static_cast<std::uint32_t>(width);
  rendered.height = static_cast<std::uint32_t>(height);
  return rendered;
}

Result<FigureImage> encode_page_png(const RenderedPage& page) {
  auto png = utils::encode_png(page.pixels, page.width, page.height);
  if (!png) {
    if (png.error().code == ErrorCode::invalid_argument) return Err("invalid page bitmap buffer");
    return Errf("encode page png: {}", png.error());
  }
  FigureImage figure;
  figure.png.assign(png->begin(), png->end());
  figure.page = page.page;
  return figure;
}

namespace {

// Expects page_num to be at least 1; the caller checks it. A page whose text the engine gave up on
// holds no characters, so it yields an empty list, not an error.
Result<std::vector<PageChar>> read_all_page_chars(const PdfiumBinding& pdfium, const std::string& pdf_path,
                                                  std::uint32_t page_num) {
  auto doc = pdfium.load_document(pdf_path);
  if (!doc) return Errf("pdfium load: {}", doc.error());
  auto page = doc->load_page(page_num - 1);
  if (!page) return Errf("pdfium page {}: {}", page_num, page.error());
  std::vector<PageChar> chars;
  const float width = page->width();
  const float height = page->height();
  // Written as negated comparisons so that a NaN size also ends here.
  if (!(width > 0.0f) || !(height > 0.0f)) return chars;
  auto text_page = page->load_text_page();
  if (!text_page) return Errf("pdfium page text {}: {}", page_num, text_page.error());
  const int n = text_page->count_chars();
  for (int i = 0; i < n; ++i) {
    // Unlike the native reader, table and formula reading keeps hyphens as they are and keeps
    // rotated characters.
    const std::uint32_t code = text_page->get_unicode(i);
    // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) continue;
    // Drops control characters, including the 0 that stands for a bad index. The ordinary space,
    // 0x20, passes.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) continue;
    const auto box = text_page->get_loose_char_box(i);
    if (!box) continue;
    PageChar c = page_char_from_box(static_cast<char32_t>(code), i, *box, width, height);
    c.font_name = char_font_name(*text_page, i);
    c.font_size = char_font_size(*text_page, i);
    chars.push_back(std::move(c));
  }
  return chars;
}

// std::max would return a NaN given as its first argument, so NaN is replaced by the floor first.
double floor_max(double product, double floor_value) {
  if (std::isnan(product)) return floor_value;
  return std::max(product, floor_value);
}

}  // namespace

// The mutex is held through the page load, so concurrent callers wait instead of loading the page
// twice. An ordinary error leaves the previous cache entry in place and the next call tries again;
// an exception marks the cache poisoned, and later calls here fail at once.
Result<std::vector<PageChar>> load_region_chars(PdfiumRenderer& renderer, const std::string& pdf_path,
                                                std::uint32_t page_num, const LayoutBox& region) {
  std::lock_guard<std::mutex> lock(renderer.char_cache_mutex);
  if (renderer.char_cache_poisoned) return Err("pdfium char cache poisoned");
  const bool hit = renderer.char_cache && renderer.char_cache->page == page_num &&
                   renderer.char_cache->pdf_path == pdf_path;
  if (!hit) {
    if (page_num == 0) return Err("page_num is 1-based");
    try {
      auto chars = read_all_page_chars(renderer.pdfium, pdf_path, page_num);
      if (!chars) return Err(std::move(chars).error());
      renderer.char_cache = PageCharCache{pdf_path, page_num, std::move(*chars)};
    } catch (const std::exception& e) {
      renderer.char_cache_poisoned = true;
      return Err(e.what());
    }
  }
  // Coordinates are fractions of the page, and a character belongs by its centre. A region with x
  // 0.2 and width 0.3 takes centres from 0.19 to 0.51, ends included.
  const double left = region.x - 0.01;
  const double right = region.x + region.width + 0.01;
  const double top = region.y - 0.01;
  const double bottom = region.y + region.height + 0.01;
  std::vector<PageChar> out;
  for (const PageChar& c : renderer.char_cache->chars)
    if (left <= c.cx && c.cx <= right && top <= c.cy && c.cy <= bottom) out.push_back(c);
  return out;
}

// Returns no rows for fewer than four characters, fewer than two columns or fewer than two rows.
// Otherwise each row has one string per column, empty where no cell fell.
TableRows table_rows_from_chars(std::vector<PageChar> chars) {
  TableRows rows_out;
  if (chars.size() < 4) return rows_out;

  std::vector<double> heights;
  for (const PageChar& c : chars)
    if (c.height > 0) heights.push_back(c.height);
  double m = 0.012;
  if (!heights.empty()) {
    std::stable_sort(heights.begin(), heights.end(), [](double a, double b) { return a < b; });
    // The median height, the upper one for an even count, keeps a few oversized characters from
    // stretching the tolerances.
    m = heights[heights.size() / 2];
  }
  // Tolerances follow the character height, with floors for tiny text. At m = 0.012 they are
  // 0.0084 for rows, 0.0054 for spaces, 0.02 for cells (0.0192 raised to its floor) and 0.045 for
  // columns (raised from 0.036).
  const double row_tolerance = floor_max(0.7 * m, 0.006);
  const double space_gap = floor_max(0.45 * m, 0.004);
  const double cell_gap = floor_max(1.6 * m, 0.02);
  const double column_tolerance = floor_max(3.0 * m, 0.045);

  std::stable_sort(chars.begin(), chars.end(), [](const PageChar& a, const PageChar& b) { return a.cy < b.cy; });

  std::vector<std::vector<PageChar>> rows;
  double reference = 0.0;
  for (PageChar& c : chars) {
    if (!rows.empty() && row_tolerance >= std::fabs(c.cy - reference)) {
      const double k = static_cast<double>(rows.back().size());
      // The reference is the mean centre of the row so far: three characters at 0.100 and a fourth
      // at 0.104 give 0.101. Since characters come sorted by centre, comparing with the last row
      // is enough.
      reference = (reference * k + c.cy) / (k + 1.0);
      rows.back().push_back(std::move(c));
    } else {
      reference = c.cy;
      rows.push_back({std::move(c)});
    }
  }

  struct Cell {
    std::string text;
    double centre;
  };
  std::vector<std::vector<Cell>> cell_rows;
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(), [](const PageChar& a, const PageChar& b) { return a.x0 < b.x0; });
    std::vector<Cell> cells;
    std::string buffer;
    double start = row[0].x0;
    double previous_right = 0.0;
    // Must run before start moves to the next cell, while previous_right is still this cell's last
    // right edge. Text that is blank after trimming makes no cell.
    auto flush = [&]() {
      std::string text = utils::trim(buffer);
      if (!text.empty()) cells.push_back(Cell{std::move(text), (start + previous_right) / 2.0});
      buffer.clear();
    };
    for (std::size_t k = 0; k < row.size(); ++k) {
      const PageChar& c = row[k];
      if (k > 0) {
        // With m = 0.012, a gap of 0.01 adds a space and one of 0.03 starts a new cell.
        // Overlapping characters have a negative gap and are simply joined.
        const double gap = c.x0 - previous_right;
        if (gap > cell_gap) {
          flush();
          start = c.x0;
        } else if (gap > space_gap) {
          buffer.push_back(' ');
        }
      }
      utils::append_utf8(buffer, c.ch);
      previous_right = c.x1;
    }
    flush();
    if (!cells.empty()) cell_rows.push_back(std::move(cells));
  }

  std::vector<double> centres;
  for (const auto& cells : cell_rows)
    for (const auto& cell : cells) centres.push_back(cell.centre);
  std::stable_sort(centres.begin(), centres.end(), [](double a, double b) { return a < b; });
  std::vector<double> columns;
  for (double v : centres) {
    if (!columns.empty() && column_tolerance >= std::fabs(v - columns.back())) {
      // Each merge averages the column with the newest centre, so later centres weigh more: 0.20,
      // 0.22 and 0.24 give 0.21, then 0.225.
      columns.back() = (v + columns.back()) / 2.0;
    } else {
      columns.push_back(v);
    }
  }
  if (columns.size() < 2) return rows_out;

  for (const auto& cells : cell_rows) {
    std::vector<std::string> row(columns.size());
    for (const auto& cell : cells) {
      std::size_t best = 0;
      // NaN means no column has been measured yet. The strict comparison below gives a tie to the
      // left column.
      double best_distance = std::numeric_limits<double>::quiet_NaN();
      for (std::size_t k = 0; k < columns.size(); ++k) {
        const double d = std::fabs(columns[k] - cell.centre);
        if (std::isnan(d)) continue;
        if (std::isnan(best_distance) || d < best_distance) {
          best = k;
          best_distance = d;
        }
      }
      // Two cells of one row can share a nearest column; their texts are joined with a space, left
      // to right.
      if (!row[best].empty()) row[best].push_back(' ');
      row[best] += cell.text;
    }
    if (std::any_of(row.begin(), row.end(), [](const std::string& s) { return !s.empty(); }))
      rows_out.push_back(std::move(row));
  }
  if (rows_out.size() < 2) return {};
  return rows_out;
}

Result<TableRows> extract_table_rows(PdfiumRenderer& renderer, const std::string& pdf_path, std::uint32_t page_num,
                                     const LayoutBox& region) {
  PAPYREL_TRY(auto chars, load_region_chars(renderer, pdf_path, page_num, region));
  return table_rows_from_chars(std::move(chars));
}

}  // namespace papyrel::pdf
