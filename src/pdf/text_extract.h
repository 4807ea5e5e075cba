// The entries through which every caller gets the text of a PDF. Each page is read twice at once:
// from the PDF's own text layer (native engine, on the calling thread) and by the plain-text
// engine (on side threads); per page the better reading is kept.
//
// `PAPYREL_PDF_TEXT_ENGINE` (read on every call, compared exactly) set to "pdf-extract" makes the
// plain-text engine the only one; any other value selects the two-engine extraction.
//
// A page past the job's memory limits (the character cap or the memory budget, in either engine)
// ends the extraction with "PDF page {} needs more memory than allowed".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pdf/structured_page.h"
#include "pdf/text_quality.h"
#include "utils/result.h"

namespace papyrel::pdf {

// The word that names the plain-text engine in PAPYREL_PDF_TEXT_ENGINE and in error texts.
inline constexpr const char* kPlainTextEngineName = "pdf-extract";

// One StructuredPage per page. With `with_layout_and_ocr` the merged pages then go through the
// layout and OCR pass, which notes what it did or could not do in `warnings`.
Result<PdfTextExtraction> extract_structured_pages(const std::string& path, bool with_layout_and_ocr);

// The page texts (one string per page, empty for a page without text).
Result<std::vector<std::string>> extract_text_by_pages(const std::string& path);

// The per-page engine rule: true keeps the plain page, false the native page.
bool prefer_plain_page(const TextStats& native, float native_score, const TextStats& plain, float plain_score);

// Merges the two engines' pages page by page (native pages first in each pair).
std::vector<StructuredPage> merge_engine_pages(std::vector<StructuredPage> native,
                                               const std::vector<std::string>& plain);

}  // namespace papyrel::pdf
