// The last stage of extract_structured_pages when the caller asks for layout and OCR (the document
// import does): each page is regrouped by the regions the layout model finds on its 1400-pixel
// render, and unreadable blocks, or a whole unreadable page, are replaced with OCR text read from a
// 2200-pixel render. It never fails the extraction: what it could not do becomes a warning.
//
// A page whose text layer is garbled (unmapped or private-use glyphs, or mostly words that the
// embedding tokenizer's vocabulary does not hold: see TextGarble) is read whole by OCR even when
// its quality score passes, and the OCR page replaces it when it reads clearly better. Text in a
// language the vocabulary does not cover has unknown words too: once two pages of a document were
// read again for their words alone and OCR bettered neither, its further pages are not.
//
// `PAPYREL_PDF_OCR` (read on every call, compared exactly) set to "off" switches the OCR fallback
// off; layout regrouping still runs.
//
// The pass holds one engine binding (and with it the process-wide engine lock) from start to end.
// On a PDF worker whose caller gave up it stops at the next page or line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pdf/layout/layout_detector.h"
#include "pdf/ocr/ocr_recognizer.h"
#include "pdf/render/pdfium_renderer.h"
#include "pdf/structured_page.h"

namespace papyrel::pdf {

inline constexpr std::uint32_t kLayoutRenderWidth = 1400;
inline constexpr std::uint32_t kOcrRenderWidth = 2200;

// What one pass works with; each is optional (a failed load leaves it absent).
struct LayoutOcrResources {
  std::unique_ptr<PdfiumRenderer> renderer;
  std::unique_ptr<LayoutDetector> detector;
  std::unique_ptr<OcrEngine> engine;
};

// Loads the resources (binding, layout model, OCR engine when OCR is on) and runs the pass.
PdfTextExtraction run_layout_and_ocr_pass(std::vector<StructuredPage> pages, const std::string& path);

// The pass over given resources; `warnings` may already hold the loading notes.
PdfTextExtraction run_layout_and_ocr_pass_with(std::vector<StructuredPage> pages, const std::string& path,
                                               LayoutOcrResources& resources, std::vector<std::string> warnings);

// A block worth reading again by OCR: unreadable text, or a weak plain-text region.
bool block_needs_ocr(const StructuredBlock& block);
// Whether the OCR reading of a block should replace it.
bool ocr_block_is_better(const StructuredBlock& old_block, const StructuredBlock& ocr_block);

}  // namespace papyrel::pdf
