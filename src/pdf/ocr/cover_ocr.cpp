#include "pdf/ocr/cover_ocr.h"

#include "pdf/ocr/line_ocr.h"
#include "pdf/ocr/ocr_recognizer.h"
#include "pdf/render/pdfium_renderer.h"

namespace papyrel::pdf {

Result<std::string> ocr_pdf_cover(const std::string& path) {
  PAPYREL_TRY(auto block, ocr_pdf_cover_block(path));
  return std::move(block.raw_text);
}

Result<StructuredBlock> ocr_pdf_cover_block(const std::string& path) {
  // The binding (and with it the engine lock) is held from the render to the end of the OCR.
  PAPYREL_TRY(auto renderer, load_pdfium());
  PAPYREL_TRY(auto page, render_pdf_page(*renderer, path, 1, kCoverRenderWidth));
  PAPYREL_TRY(auto engine, load_ocr_engine());
  return ocr_region(*engine, page, kCoverTitleBand);
}

}  // namespace papyrel::pdf
