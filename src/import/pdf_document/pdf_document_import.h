// Starting a writing document from a PDF: the PDF's text page by page, ready to edit, with a
// suggested title, author and date, the figures, tables and formulas found in it (figures stored
// as assets of the document), and the import report. The structured text is read on the
// "pdf-hybrid-text-extract" worker with its layout and OCR pass, within a time limit that grows
// with the page count; running headers are removed, the first page is rebuilt around its front
// matter, and the text is kept within a size the editor can handle. Nothing is written to the
// document store: the user interface decides what goes into the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/app_config.h"
#include "kernel/app_handle.h"
#include "pdf/figure_render.h"
#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::import {

struct PdfDocumentImportResult {
  std::vector<std::string> pages;
  std::vector<pdf::StructuredPage> structured_pages;
  std::vector<std::string> warnings;
  std::uint32_t page_count = 0;
  std::optional<std::string> suggested_title;
  std::optional<std::string> suggested_author;
  std::optional<std::string> suggested_date;
  std::vector<pdf::DocumentImageRef> images;
  std::vector<pdf::PageTable> tables;
  std::vector<pdf::PageFormula> formulas;
};
void to_json(nlohmann::ordered_json& j, const PdfDocumentImportResult& result);

inline constexpr std::uint64_t kMaxImportPdfBytes = 125829120;  // 120 MiB
inline constexpr std::size_t kTextBudgetBytes = 2000000;

// The blocking body. `progress` carries the figure pass's "pdf-import-progress" events (may be
// empty).
Result<PdfDocumentImportResult> import_pdf_document_text(const pdf::PdfImportProgressSink& progress,
                                                         const std::string& path,
                                                         const std::optional<std::string>& document_id,
                                                         std::optional<kernel::PdfFigureExtractionMode> mode);

// The command: the body on the blocking pool, its events sent through the application handle.
Result<PdfDocumentImportResult> read_pdf_text_for_document_import(kernel::AppHandle& app, std::string path,
                                                                  std::optional<std::string> document_id,
                                                                  std::optional<kernel::PdfFigureExtractionMode> mode);

std::vector<std::string> collect_page_texts(const std::vector<pdf::StructuredPage>& pages);

// Cuts the page texts to 2,000,000 bytes (page boundaries counting 2 each) at character
// boundaries; returns whether anything was cut.
bool apply_text_budget(std::vector<std::string>& pages);

}  // namespace papyrel::import
