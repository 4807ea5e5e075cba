#include "metadata/pdf_title.h"

#include <chrono>

#include "metadata/metadata_jobs.h"
#include "pdf/pdf_jobs.h"

namespace papyrel::metadata {

CoverOcr default_cover_ocr() {
  return [](const std::string& path) -> Result<std::optional<std::vector<pdf::StructuredLine>>> {
    auto block = pdf::ocr_pdf_cover_block_with_timeout(path, kCoverOcrLimitSeconds);
    if (!block) return Err(block.error().to_string());
    return std::optional(std::move(block->lines));
  };
}

TitleSources gather_title_sources(const std::string& path, std::vector<std::string> pages,
                                  std::string fallback_title, CoverOcr cover_ocr) {
  TitleSources sources;
  sources.pages = std::move(pages);
  sources.fallback_title = std::move(fallback_title);
  // Each source is read by a PDF worker within its limit; a failed one is only left out.
  if (auto info = pdf::read_pdf_info_fields_with_timeout(path, kInfoTitleLimitSeconds)) {
    sources.info_title = std::move(info->title);
    sources.info_author = std::move(info->author);
  }
  if (auto layout = read_first_page_layout_in_worker(path, std::chrono::seconds(kFirstPageLayoutLimitSeconds)))
    sources.first_page = std::move(*layout);
  sources.alternate_first_page = [path]() -> std::optional<std::string> {
    auto texts = pdf::plain_text_pages_with_timeout(path, kAlternateFirstPageLimitSeconds);
    if (texts && !texts->empty()) return texts->front();
    return std::nullopt;
  };
  if (cover_ocr) {
    sources.cover_ocr_lines = [path, cover_ocr = std::move(cover_ocr)]()
        -> std::optional<std::vector<pdf::StructuredLine>> {
      auto lines = cover_ocr(path);
      if (lines && *lines) return **lines;
      return std::nullopt;
    };
  }
  return sources;
}

}  // namespace papyrel::metadata
