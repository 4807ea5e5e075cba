#include "metadata/pdf_title.h"

#include <chrono>

#include "metadata/metadata_jobs.h"
#include "pdf/pdf_jobs.h"
#include "pdf/text_quality.h"
#include "pdf/word_vocabulary.h"

namespace papyrel::metadata {

namespace {

// Whether the first page's text layer reads as words (it has some, mostly known, no unmapped
// glyphs): OCR of the cover is not asked to stand in for a text layer that reads as text, only for
// one that is missing or reads as junk; read as letters, the page's marks and shapes give junk.
bool first_page_reads_as_text(const std::vector<std::string>& pages) {
  if (pages.empty()) return false;
  const pdf::WordVocabulary* vocabulary = pdf::shared_word_vocabulary();
  if (vocabulary == nullptr) return false;
  const auto garble = pdf::measure_text_garble(
      pages.front(), [vocabulary](std::string_view word) { return vocabulary->contains(word); });
  return garble.words > 0 && !pdf::mostly_unknown_words(garble) && !pdf::has_unmapped_glyphs(garble);
}

}  // namespace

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
  if (cover_ocr && !first_page_reads_as_text(sources.pages)) {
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
