// The title of a PDF file as both imports decide it. The library import and the document import
// gather the same sources from the file (the Info title, the laid-out first page, the first page
// of the second text engine, the cover's title band read by OCR), each on its own worker within
// its time limit, and judge them with one choice (choose_title_and_abstract), so a file gets the
// same title whichever way it comes in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata.h"
#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::metadata {

// Time limits of the source workers.
inline constexpr std::uint64_t kInfoTitleLimitSeconds = 10;
inline constexpr std::uint64_t kFirstPageLayoutLimitSeconds = 10;
inline constexpr std::uint64_t kAlternateFirstPageLimitSeconds = 20;
inline constexpr std::uint64_t kCoverOcrLimitSeconds = 25;

// The lines recognised in the title band of page 1 with their boxes (none when the band holds none).
using CoverOcr =
    std::function<Result<std::optional<std::vector<pdf::StructuredLine>>>(const std::string& pdf_path)>;

// The cover OCR of the PDF text area.
CoverOcr default_cover_ocr();

// The sources of the title choice for the PDF at `path` whose text-layer page texts are `pages`.
// The Info title and the laid-out first page are read now; the second engine's first page and
// the cover OCR (`cover_ocr`, skipped when empty) are read only if the choice asks for them.
TitleSources gather_title_sources(const std::string& path, std::vector<std::string> pages,
                                  std::string fallback_title, CoverOcr cover_ocr);

}  // namespace papyrel::metadata
