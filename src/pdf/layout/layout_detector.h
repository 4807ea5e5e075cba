// Page-layout detectors and the process-wide layout cache. A detector looks at one rendered page
// and returns labelled regions (`LayoutBox`, page fractions). Two detectors exist: the layout
// model (`OnnxLayoutDetector`, doclayout_model.h) and, when no model file is there, the ink-blob
// heuristic (`InkBlobDetector`, ink_blob.h), which only finds figures.
//
// The cache keeps the model's boxes per PDF file version and page, so that the text pass (which
// renders pages 1400 pixels wide) and the figure pass reuse one detection. One lock guards it,
// held only for lookups, insertions and scans, never while a detector runs. It holds at most 512
// entries and is emptied whole when a new entry would exceed that. A failure while holding the
// lock makes the cache unusable for the rest of the process: every call then runs the detector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdf/layout/layout_box.h"
#include "pdf/render/pdfium_renderer.h"
#include "utils/result.h"

namespace papyrel::pdf {

// The model's labels by class index.
inline constexpr const char* kLayoutLabels[10] = {"title",  "plain_text",    "abandon",        "figure",  "figure_caption",
                                                  "table",  "table_caption", "table_footnote", "formula", "formula_caption"};

class LayoutDetector {
 public:
  virtual ~LayoutDetector() = default;
  virtual Result<std::vector<LayoutBox>> detect(const RenderedPage& page) = 0;
  virtual bool is_model_backed() const = 0;
};

// The layout model when it loads ("[doclayout] ONNX layout detector active" on standard error),
// else the ink-blob heuristic (with the load error on standard error). Never fails.
std::unique_ptr<LayoutDetector> load_layout_detector();

// path, NUL, size, NUL, modification time in nanoseconds since 1970, NUL, page (size and time 0
// when the file's metadata cannot be read; a time before 1970 is 0).
std::string layout_cache_key(const std::string& pdf_path, std::uint32_t page);

// The page's boxes, from the cache for a model-backed detector (the key's page is the rendered
// page's number); a detection error is returned unchanged and nothing is stored.
Result<std::vector<LayoutBox>> detect_layout_cached(LayoutDetector& detector, const std::string& pdf_path,
                                                    const RenderedPage& page);

// Pages 1..=page_count whose cached boxes hold a "table", "formula" or "figure" region, ascending.
std::vector<std::uint32_t> cached_layout_region_pages(const std::string& pdf_path, std::uint32_t page_count);

// The number of cached entries (0 before first use).
std::size_t layout_cache_entry_count();

}  // namespace papyrel::pdf
