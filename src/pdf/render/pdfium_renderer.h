// Page rendering and the renderer object through which the figure pipeline does its page work:
// RGBA pages of a requested width, PNG encoding, and table rows and formula LaTeX read from the
// text layer through a one-page character cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pdf/layout/layout_box.h"
#include "pdf/native_text.h"
#include "pdf/render/pdfium_binding.h"
#include "utils/result.h"

namespace papyrel::pdf {

// One rendered page: 8-bit RGBA, rows top to bottom without padding.
struct RenderedPage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t page = 0;  // 1-based, as asked for
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// True when the page holds all of its width times height pixels (a page made elsewhere may not).
inline bool holds_pixels(const RenderedPage& page) {
  std::uint64_t bytes = 0;
  return !__builtin_mul_overflow(static_cast<std::uint64_t>(page.width) * page.height, 4ull, &bytes) &&
         page.pixels.size() >= bytes;
}

// Ink: an RGBA pixel whose red, green and blue add up to less than those of a near-white paper.
inline bool is_ink(const std::uint8_t* p) { return static_cast<unsigned>(p[0]) + p[1] + p[2] < 744; }

using TableRows = std::vector<std::vector<std::string>>;

// What the figure pipeline calls on a renderer.
class PageRenderer {
 public:
  virtual ~PageRenderer() = default;
  virtual Result<RenderedPage> render_page(const std::string& pdf_path, std::uint32_t page_num,
                                           std::uint32_t target_width) = 0;
  virtual Result<TableRows> extract_table_rows(const std::string& pdf_path, std::uint32_t page_num,
                                               const LayoutBox& region) = 0;
  virtual Result<std::string> extract_formula_latex(const std::string& pdf_path, std::uint32_t page_num,
                                                    const LayoutBox& region) = 0;
  // The page's text-layer characters with their boxes (page fractions, y downwards), white space
  // left out; empty for a page without a text layer, and from a renderer that reads none.
  virtual Result<std::vector<PageChar>> page_chars(const std::string& pdf_path, std::uint32_t page_num);
};

// The characters of the last page read through load_region_chars.
struct PageCharCache {
  std::string pdf_path;
  std::uint32_t page = 0;
  std::vector<PageChar> chars;
};

class PdfiumRenderer : public PageRenderer {
 public:
  explicit PdfiumRenderer(PdfiumBinding binding);

  Result<RenderedPage> render_page(const std::string& pdf_path, std::uint32_t page_num,
                                   std::uint32_t target_width) override;
  Result<TableRows> extract_table_rows(const std::string& pdf_path, std::uint32_t page_num,
                                       const LayoutBox& region) override;
  Result<std::string> extract_formula_latex(const std::string& pdf_path, std::uint32_t page_num,
                                            const LayoutBox& region) override;
  Result<std::vector<PageChar>> page_chars(const std::string& pdf_path, std::uint32_t page_num) override;

  PdfiumBinding pdfium;

  // Guarded by char_cache_mutex; `char_cache_poisoned` is set when a reader failed abnormally
  // while holding it, after which every cache read fails.
  std::mutex char_cache_mutex;
  std::optional<PageCharCache> char_cache;
  bool char_cache_poisoned = false;
};

// Binds the engine (see bind_pdfium) and wraps it in a renderer with an empty character cache.
Result<std::unique_ptr<PdfiumRenderer>> load_pdfium();

// Renders one page (1-based) at `target_width` pixels (at least 400), keeping the page's aspect.
Result<RenderedPage> render_pdf_page(PdfiumRenderer& renderer, const std::string& pdf_path, std::uint32_t page_num,
                                     std::uint32_t target_width);

// The bitmap size for a page of `page_width` × `page_height` points at `target_width` pixels.
std::pair<std::int32_t, std::int32_t> rendered_page_size(float page_width, float page_height,
                                                         std::uint32_t target_width);

// "invalid page bitmap buffer" or "encode page png: {}".
Result<FigureImage> encode_page_png(const RenderedPage& page);

// The characters whose centre lies in `region` grown by 0.01 on every side, in text-layer order,
// from the renderer's one-page cache.
Result<std::vector<PageChar>> load_region_chars(PdfiumRenderer& renderer, const std::string& pdf_path,
                                                std::uint32_t page_num, const LayoutBox& region);

// Rows of cell texts of a table region (empty when the characters form no table).
Result<TableRows> extract_table_rows(PdfiumRenderer& renderer, const std::string& pdf_path, std::uint32_t page_num,
                                     const LayoutBox& region);

// The LaTeX of a formula region read from the text layer (formula_latex.h); may be empty.
Result<std::string> extract_formula_latex(PdfiumRenderer& renderer, const std::string& pdf_path,
                                          std::uint32_t page_num, const LayoutBox& region);

// The grouping step of extract_table_rows over characters already selected.
TableRows table_rows_from_chars(std::vector<PageChar> chars);

}  // namespace papyrel::pdf
