// Page images into text: text lines found from the rows and columns of dark pixels (grey < 205),
// each line read by the recognisers, and the readings turned into OCR lines, a whole OCR page or
// one OCR block for a region of a page. The thresholds are in pixels of the image as the caller
// rendered it (the layout and OCR pass renders 2200 pixels wide, the cover OCR 3000).
//
// The lines of one image are read by several workers at once, the calling thread and helper
// threads, each on a recogniser session of its own (one worker per core the process may use, with
// a few lines each, unless the engine says otherwise); the readings keep the reading order of the
// lines. The helpers end with the call.
//
// On a PDF worker thread the workers stop at their next line once the job is abandoned, so that an
// overrun worker gives the engine lock back soon.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pdf/ocr/ocr_recognizer.h"
#include "pdf/render/pdfium_renderer.h"
#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::pdf {

inline constexpr const char* kOcrJobAbandoned = "OCR stopped: the job was abandoned";

// A rectangle copied out of a rendered page, with the page pixel of its top-left corner.
struct RegionCrop {
  std::vector<std::uint8_t> pixels;  // RGBA
  std::uint32_t page = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t origin_x = 0;
  std::uint32_t origin_y = 0;
};

// Runs of true flags as [first, last + 1), bridging gaps of up to `largest_gap` false flags.
std::vector<std::pair<std::size_t, std::size_t>> find_ink_runs(const std::vector<bool>& flags, std::size_t largest_gap);

// Line boxes of an RGBA image, sorted by top edge, then left edge. The exclusive right and bottom
// edges may reach the image's width and height.
std::vector<LineBox> segment_text_lines(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// OCR lines from kept readings: boxes offset by (ox, oy) and divided by the page image's W × H.
std::vector<StructuredLine> ocr_lines_from_readings(const std::vector<RecognizedLine>& readings, double ox, double oy,
                                                    double page_width, double page_height);
// The whole-page form (no offset).
std::vector<StructuredLine> ocr_lines_to_structured_lines(const std::vector<RecognizedLine>& readings,
                                                          double page_width, double page_height);

// At most this many workers read the lines of one image, each given at least this many lines: a
// helper thread is worth starting for a page, not for a title band.
inline constexpr std::size_t kMaxOcrLineWorkers = 16;
inline constexpr std::size_t kOcrLinesPerWorker = 4;

// The workers that read an image of `lines` lines: the engine's count, or the cores this process
// may run on, within 1..min(lines / kOcrLinesPerWorker, kMaxOcrLineWorkers).
std::size_t ocr_line_worker_count(const OcrEngine& engine, std::size_t lines);

// The readings of an image worth keeping, in reading order (columns first, see text_regions.h):
// confidence at least 0.3 and some visible text.
Result<std::vector<RecognizedLine>> read_image_lines(const OcrEngine& engine, const std::uint8_t* rgba,
                                                     std::uint32_t width, std::uint32_t height);

// A whole page read by OCR (source "ocr", size in pixels of the bitmap); a page on which nothing
// was read has empty text.
Result<StructuredPage> ocr_page(const OcrEngine& engine, const RenderedPage& page);

// One OCR block for `region` (page fractions) of the page, widened by 0.008 on every side for
// reading; the block's box is the region as given.
Result<StructuredBlock> ocr_region(const OcrEngine& engine, const RenderedPage& page, const BBox& region);

// The region widened by 0.008 of the page on every side, within the page (a NaN left or top is 0).
BBox widen_ocr_region(const BBox& region);

std::optional<RegionCrop> crop_normalized_region(const RenderedPage& page, const BBox& box);

}  // namespace papyrel::pdf
