#include "metadata/pdf_title.h"

#include <chrono>

#include "pdf/ocr/cover_ocr.h"
#include "pdf/pdf_worker.h"
#include "metadata/title_block.h"

namespace papyrel::paper_extract {

CoverOcr default_cover_ocr() {
  return [](const std::string& path) -> Result<std::optional<std::vector<pdf_import::StructuredLine>>> {
    PAPYREL_TRY(auto block, pdf_import::ocr_pdf_cover_block(path));
    return std::optional(std::move(block.lines));
  };
}

TitleSources gather_title_sources(const std::string& path, std::vector<std::string> pages,
                                  std::string fallback_title, CoverOcr cover_ocr) {
  TitleSources sources;
  sources.pages = std::move(pages);
  sources.fallback_title = std::move(fallback_title);
  try {
    auto info = pdf_import::read_pdf_title_with_timeout(path, kInfoTitleLimitSeconds);
    if (info && *info) sources.info_title = **info;
  } catch (...) {
    // A failed Info-title pass only leaves the Info title absent.
  }
  try {
    auto layout = pdf_import::run_pdf_worker_with_timeout<FirstPageLayout>(
        pdf_import::kPdfTitleBlockWorker, std::chrono::seconds(kFirstPageLayoutLimitSeconds),
        [path] { return read_first_page_layout(path); });
    if (layout) sources.first_page = std::move(*layout);
  } catch (...) {
    // Without the laid-out first page the title comes from the other sources.
  }
  sources.alternate_first_page = [path]() -> std::optional<std::string> {
    try {
      auto texts = pdf_import::plain_text_pages_with_timeout(path, kAlternateFirstPageLimitSeconds);
      if (texts && !texts->empty()) return texts->front();
    } catch (...) {
    }
    return std::nullopt;
  };
  if (cover_ocr) {
    sources.cover_ocr_lines = [path, cover_ocr = std::move(cover_ocr)]()
        -> std::optional<std::vector<pdf_import::StructuredLine>> {
      try {
        auto lines = pdf_import::run_pdf_worker_with_timeout<std::optional<std::vector<pdf_import::StructuredLine>>>(
            pdf_import::kPdfCoverOcrWorker, std::chrono::seconds(kCoverOcrLimitSeconds),
            [path, cover_ocr] { return cover_ocr(path); });
        if (lines && *lines) return **lines;
      } catch (...) {
      }
      return std::nullopt;
    };
  }
  return sources;
}

}  // namespace papyrel::paper_extract
