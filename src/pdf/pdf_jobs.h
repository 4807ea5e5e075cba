// The PDF module's work as the host asks for it: each call runs one job in a PDF worker process
// (pdf_worker.h) and gives back the job's value or the worker's error. The worker's side of each
// job is registered by register_pdf_jobs (pdf/worker/worker_runtime.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pdf/figure_render.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_worker.h"
#include "pdf/structured_page.h"

namespace papyrel::pdf {

// Info title, author and subject (read_pdf_info_fields); an unreadable file gives three absent
// texts. `worker_name` names the worker for its log lines and process name.
PdfWorkerResult<PdfInfoTexts> read_pdf_info_fields_with_timeout(const std::string& path, std::uint64_t limit_seconds,
                                                                const char* worker_name = kPdfInfoTitleWorker);

// The PDF Info metadata task (Info texts and the page count).
PdfWorkerResult<PdfInfoFields> read_pdf_info_metadata_with_timeout(const std::string& path,
                                                                   std::chrono::milliseconds limit);

// extract_structured_pages on "pdf-hybrid-text-extract" (with the layout and OCR pass) or
// "pdf-text-extract" (without).
PdfWorkerResult<PdfTextExtraction> extract_structured_pages_with_timeout(const std::string& path,
                                                                         bool with_layout_and_ocr,
                                                                         std::uint64_t limit_seconds);

// ocr_pdf_cover_block on "pdf-cover-ocr": the title band's lines with their boxes.
PdfWorkerResult<StructuredBlock> ocr_pdf_cover_block_with_timeout(const std::string& path, std::uint64_t limit_seconds);

// The page tree's page count (count_pdf_pages), the native engine's (pdfium_page_count), and the
// page tree's shortfall (find_page_tree_shortfall), each within a minute.
PdfWorkerResult<std::uint32_t> count_pdf_pages_in_worker(const std::string& path);
PdfWorkerResult<std::uint32_t> engine_page_count_in_worker(const std::string& path);
PdfWorkerResult<std::optional<PageTreeShortfall>> find_page_tree_shortfall_in_worker(const std::string& path);

// The figure render pass (render_figures_with_pdfium) in a worker: `save` runs in the host for
// each image the pass keeps, `progress` gets the pass's events. A worker that fails leaves the
// images saved so far in the document's assets.
PdfWorkerResult<FigureRenderResult> render_figures_in_worker(
    const std::string& pdf_path, const std::string& document_id, const std::vector<std::string>& page_texts,
    const std::vector<std::uint32_t>& extra_pages, const std::vector<VectorFigureSeed>& seeds,
    const FigureRenderOptions& options, const DocumentAssetSaver& save, const PdfImportProgressSink& progress,
    std::uint64_t limit_seconds);

}  // namespace papyrel::pdf
