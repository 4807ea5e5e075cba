// The title band of a PDF's first page read by OCR: the library import's last resort for the title
// of a paper whose text layer gave none. The import runs it on the "pdf-cover-ocr" worker (25 s).
#pragma once

#include <string>

#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::pdf {

// The upper third of the page without its side margins, in page fractions.
inline constexpr BBox kCoverTitleBand{0.05, 0.04, 0.9, 0.32};
inline constexpr std::uint32_t kCoverRenderWidth = 3000;

// The recognised lines of the title band, joined with "\n"; the first failing step's error
// ("portable OCR models not found; ...", "OCR region produced no text", a PDF error).
Result<std::string> ocr_pdf_cover(const std::string& path);

// The same reading as a block whose lines keep their boxes (page fractions), which show the type
// sizes and line gaps of the band; `raw_text` is the text above.
Result<StructuredBlock> ocr_pdf_cover_block(const std::string& path);

}  // namespace papyrel::pdf
