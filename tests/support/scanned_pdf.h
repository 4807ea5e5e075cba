// Image-only PDFs made from rendered pages of another PDF: what a scanner gives, with no text
// layer. Header-only, for test programs that link the PDF module.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf/render/pdfium_renderer.h"
#include "support/pdf_fixtures.h"

namespace papyrel::testing {

// Pages (1-based) of `source` rendered `width_px` wide, each drawn over a page of the same aspect
// 595 points wide. Throws when the source cannot be rendered.
inline PdfSpec scanned_copy(const std::string& source, const std::vector<std::uint32_t>& pages,
                            std::uint32_t width_px) {
  auto renderer = pdf::load_pdfium();
  if (!renderer) throw std::runtime_error(renderer.error());
  PdfSpec doc;
  for (std::uint32_t number : pages) {
    auto page = pdf::render_pdf_page(**renderer, source, number, width_px);
    if (!page) throw std::runtime_error(page.error());
    PdfPageImage image;
    image.width = static_cast<int>(page->width);
    image.height = static_cast<int>(page->height);
    image.rgb.resize(static_cast<std::size_t>(page->width) * page->height * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(page->width) * page->height; i < n; ++i)
      for (std::size_t c = 0; c < 3; ++c) image.rgb[i * 3 + c] = page->pixels[i * 4 + c];
    PdfPageSpec out;
    out.width = 595.0;
    out.height = 595.0 * page->height / page->width;
    out.image = std::move(image);
    doc.pages.push_back(std::move(out));
  }
  return doc;
}

}  // namespace papyrel::testing
