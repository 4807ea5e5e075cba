/*
 * Finds dark rows and columns in RGBA pixels, cuts them into line boxes, has the boxes read in
 * parallel and turns the readings into structured lines. Both entry points, for a whole page and
 * for a region of it, check the buffer size and then go through read_image_lines, which shares the
 * boxes among the calling thread and helpers and filters out weak readings. Region readings are in
 * crop pixels, so the crop's origin has to travel with them until the lines are expressed as
 * fractions of the whole page. Helper threads are charged to the job's memory budget through
 * counters kept in the engine.
 */
#include "pdf/ocr/line_ocr.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "pdf/image_ops.h"
#include "pdf/ocr/text_regions.h"
#include "pdf/pdf_job_abort.h"
#include "pdf/text_assembly.h"
#include "pdf/text_quality.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// line_column_ink in ocr_recognizer.cpp tests against the same number, written out there. The two
// must change together, or the word gaps would be measured on other ink than the line boxes.
constexpr std::uint8_t kDarkBelow = 205;

// Guards the raw pointer reads that follow. Two 32-bit sizes times 4 can pass 64 bits, so the
// products are checked and an overflow counts as not covered. A buffer larger than needed is
// accepted.
bool buffer_covers(std::size_t bytes, std::uint32_t width, std::uint32_t height) {
  std::uint64_t row = 0, total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), 4ull, &row) ||
      __builtin_mul_overflow(row, static_cast<std::uint64_t>(height), &total))
    return false;
  return total <= bytes;
}

// Collapses each run of Unicode whitespace to one space and drops it at both ends, so "  a \t b "
// gives "a b". Bytes are copied by code point, which keeps multi-byte characters whole.
std::string words_joined(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t i = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = utils::next_code_point(text, i);
    if (utils::is_unicode_whitespace(c)) {
      flush();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  flush();
  return out;
}

// Unsigned pixel index from a product, negative and NaN giving 0.
std::uint64_t to_pixel(double v) {
  if (!(v > 0.0)) return 0;
  // Converting a double beyond the integer's range is undefined, so values from just under 2^64
  // (about 1.845e19) saturate instead.
  if (v >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// A run closes only once the gap behind it has grown too long, so its end comes from the last true
// flag and not from k. With a largest gap of 2, the flags 1 0 0 1 0 0 0 give one run [0, 4): the
// first gap is bridged and the second closes the run at k = 6.
std::vector<std::pair<std::size_t, std::size_t>> find_ink_runs(const std::vector<bool>& flags,
                                                               std::size_t largest_gap) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool open = false;
  std::size_t start = 0, last = 0;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (flags[k]) {
      if (!open) {
        open = true;
        start = k;
      }
      last = k;
    } else if (open && k - last > largest_gap) {
      runs.emplace_back(start, last + 1);
      open = false;
    }
  }
  // Reached when the flags end in ink or in a gap still short enough to bridge; the trailing gap
  // is left out of the run.
  if (open) runs.emplace_back(start, last + 1);
  return runs;
}

std::vector<LineBox> segment_text_lines(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  std::vector<LineBox> boxes;
  if (width < 32 || height < 32) return boxes;
  const std::size_t w = width;
  std::vector<std::uint8_t> dark(w * height);
  std::vector<bool> row_ink(height);
  // One stray dark pixel does not make an inked row: the minimum is 2 pixels at a width of 2200
  // and 3 at 3000.
  const std::size_t row_min = std::max<std::size_t>(w / 900, 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = rgba + static_cast<std::size_t>(y) * w * 4;
    std::uint8_t* d = dark.data() + static_cast<std::size_t>(y) * w;
    std::size_t count = 0;
    for (std::size_t x = 0; x < w; ++x) {
      const bool is_dark = rec709_grey(p[x * 4], p[x * 4 + 1], p[x * 4 + 2]) < kDarkBelow;
      d[x] = is_dark ? 1 : 0;
      count += is_dark ? 1 : 0;
    }
    row_ink[y] = count >= row_min;
  }

  std::vector<bool> column_ink(w);
  // Breaks of one or two blank rows, such as between a dot and its stem, stay inside one band.
  // Bands under 4 rows, thin rules for example, are dropped below.
  for (const auto& [start, end] : find_ink_runs(row_ink, 2)) {
    if (end - start < 4) continue;
    const std::size_t h = end - start;
    // The vector is shared by all bands, so ink left from the band before would join pieces that
    // are apart in this one.
    std::fill(column_ink.begin(), column_ink.end(), false);
    for (std::size_t y = start; y < end; ++y) {
      const std::uint8_t* d = dark.data() + y * w;
      for (std::size_t x = 0; x < w; ++x)
        if (d[x]) column_ink[x] = true;
    }
    // The white that splits a band into separate boxes grows with its height: 10 columns for a
    // 4-row band, 60 for 30 rows, and 80 from 40 rows on. Word spaces should stay below it and
    // column gutters above it.
    const std::size_t gap = std::min<std::size_t>(std::max<std::size_t>(2 * h, 10), 80);
    // A band of 30 rows gets a margin of 6 and a box 42 high, of which the ink is 5/7.
    // kLineInkShare in ocr_recognizer.cpp relies on this ratio, so a change here must be carried
    // over there.
    const std::size_t m = std::max<std::size_t>(h / 5, 2);
    for (const auto& [cs, ce] : find_ink_runs(column_ink, gap)) {
      if (ce - cs < 8) continue;
      LineBox box;
      // The sizes are unsigned, so the comparison comes before the subtraction; otherwise a box
      // near the edge would wrap to a huge coordinate.
      box.x0 = static_cast<std::uint32_t>(cs > m ? cs - m : 0);
      box.y0 = static_cast<std::uint32_t>(start > m ? start - m : 0);
      // The right and bottom edges are exclusive: they may reach the image's size.
      box.x1 = static_cast<std::uint32_t>(std::min<std::size_t>(ce + m, w));
      box.y1 = static_cast<std::uint32_t>(std::min<std::size_t>(end + m, height));
      boxes.push_back(box);
    }
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const LineBox& a, const LineBox& b) {
    return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0;
  });
  return boxes;
}

std::vector<StructuredLine> ocr_lines_from_readings(const std::vector<RecognizedLine>& readings, double ox, double oy,
                                                    double page_width, double page_height) {
  // A page size of zero would make the divisions below yield infinities or NaN.
  const double W = std::max(page_width, 1.0);
  const double H = std::max(page_height, 1.0);
  std::vector<StructuredLine> lines;
  lines.reserve(readings.size());
  for (const RecognizedLine& r : readings) {
    StructuredLine line;
    // The offset moves only the corner, not the size. A box from x 100 to 500 in a crop whose
    // origin is 300, on a page 2000 wide, gets x 0.2 and width 0.2.
    line.bbox = BBox{(static_cast<double>(r.box.x0) + ox) / W, (static_cast<double>(r.box.y0) + oy) / H,
                     (static_cast<double>(r.box.x1) - static_cast<double>(r.box.x0)) / W,
                     (static_cast<double>(r.box.y1) - static_cast<double>(r.box.y0)) / H};
    line.raw_text = r.text;
    line.normalized_text = words_joined(r.text);
    line.search_text = make_search_text(line.normalized_text);
    line.source_type = TextSourceType::ocr;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<StructuredLine> ocr_lines_to_structured_lines(const std::vector<RecognizedLine>& readings,
                                                          double page_width, double page_height) {
  return ocr_lines_from_readings(readings, 0.0, 0.0, page_width, page_height);
}

std::size_t ocr_line_worker_count(const OcrEngine& engine, std::size_t lines) {
  std::size_t workers = engine.line_workers;
  if (workers == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    workers = sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set))
                                                            : std::thread::hardware_concurrency();
  }
  // With 8 cores and 30 lines this gives min(8, 7) = 7 workers. Three lines or none divide to 0
  // and are raised to 1, the calling thread itself, so callers can subtract one without wrapping.
  return std::clamp<std::size_t>(std::min(workers, lines / kOcrLinesPerWorker), 1, kMaxOcrLineWorkers);
}

namespace {

// Of `wanted` helper workers, those the job's memory budget has room for (all of them outside a
// job): helpers take at most a quarter of the budget, so that the pages the job renders keep the
// rest. Room once taken stays with the engine (see OcrEngine::helpers_held).
std::size_t helpers_with_room(const OcrEngine& engine, std::size_t wanted) {
  std::lock_guard lock(engine.helper_mutex);
  // The first budget met is kept for the engine's lifetime, because the destructor has to give the
  // room back to the budget it was taken from.
  if (!engine.helper_budget) engine.helper_budget = mupdf::current_memory_budget();
  if (!engine.helper_budget) return wanted;
  const std::size_t most = engine.helper_budget->limit() / 4 / kOcrLineWorkerBytes;
  // The held count only grows, so a later call pays just for helpers beyond those already paid
  // for. A refused take ends the loop and the call makes do with what is held.
  while (engine.helpers_held < std::min(wanted, most) && engine.helper_budget->take(kOcrLineWorkerBytes))
    ++engine.helpers_held;
  return std::min(wanted, engine.helpers_held);
}

}  // namespace

Result<std::vector<RecognizedLine>> read_image_lines(const OcrEngine& engine, const std::uint8_t* rgba,
                                                     std::uint32_t width, std::uint32_t height) {
  const std::vector<LineBox> boxes = segment_lines_in_reading_order(rgba, width, height);
  // There is one slot per box, and a worker writes only the slot whose index it drew from the
  // counter. That needs no lock and keeps the reading order whatever order the workers finish in.
  std::vector<std::optional<RecognizedLine>> readings(boxes.size());
  // The job's abort signal lives on the calling thread; the helpers look at the same one.
  const std::shared_ptr<PdfJobAbort> abort = current_pdf_job_abort();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandoned{false};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < boxes.size();) {
      // The signal is looked at between lines only: a line already begun is read to its end.
      if (abort && abort->requested()) {
        abandoned = true;
        return;
      }
      readings[i] = recognize_line_best(engine, rgba, width, height, boxes[i]);
    }
  };
  const std::size_t workers = 1 + helpers_with_room(engine, ocr_line_worker_count(engine, boxes.size()) - 1);
  {
    // The helpers work on this function's locals by reference, so they must be joined before the
    // readings are looked at. Leaving this scope does that, also when an exception passes through.
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t k = 1; k < workers; ++k) {
      try {
        helpers.emplace_back([&work] {
          pthread_setname_np(pthread_self(), "pdf-ocr-lines");
          work();
        });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the workers started so far read every line
      }
    }
    work();
  }  // the helpers are joined here
  // Some slots may be unfilled after a stop, so the partial readings are discarded rather than
  // passed off as a complete result.
  if (abandoned) return Err(kOcrJobAbandoned);

  std::vector<RecognizedLine> kept;
  for (auto& reading : readings) {
    // Written as a negated comparison so that a NaN confidence is rejected too.
    if (!reading || !(reading->confidence >= 0.3f) || utils::is_blank(reading->text)) continue;
    kept.push_back(std::move(*reading));
  }
  return kept;
}

Result<StructuredPage> ocr_page(const OcrEngine& engine, const RenderedPage& page) {
  if (!buffer_covers(page.pixels.size(), page.width, page.height)) return Err("OCR page bitmap has invalid dimensions");
  PAPYREL_TRY(auto readings, read_image_lines(engine, page.pixels.data(), page.width, page.height));
  auto lines = ocr_lines_to_structured_lines(readings, static_cast<double>(page.width), static_cast<double>(page.height));
  return page_from_lines(page.page, static_cast<float>(page.width), static_cast<float>(page.height),
                         TextSourceType::ocr, std::move(lines));
}

// Edges are rounded outwards so that no partly covered pixel is lost. On a page 1000 wide, x
// 0.1234 and width 0.05 give columns 123 to 174, 51 wide. Crops under 8 pixels on either side give
// nothing.
std::optional<RegionCrop> crop_normalized_region(const RenderedPage& page, const BBox& box) {
  if (page.width < 8 || page.height < 8 || !buffer_covers(page.pixels.size(), page.width, page.height))
    return std::nullopt;
  const double W = page.width;
  const double H = page.height;
  const std::uint64_t left = to_pixel(std::floor(box.x * W));
  const std::uint64_t top = to_pixel(std::floor(box.y * H));
  // Only the far edges are capped. A near edge beyond the page then lies at or past the far one,
  // and the size becomes 0 instead of wrapping.
  const std::uint64_t right = std::min<std::uint64_t>(to_pixel(std::ceil((box.x + box.width) * W)), page.width);
  const std::uint64_t bottom = std::min<std::uint64_t>(to_pixel(std::ceil((box.y + box.height) * H)), page.height);
  const std::uint64_t cw = right > left ? right - left : 0;
  const std::uint64_t ch = bottom > top ? bottom - top : 0;
  if (cw < 8 || ch < 8) return std::nullopt;
  Image8 image = crop_rgba(page.pixels.data(), page.width, page.height, static_cast<std::uint32_t>(left),
                           static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(cw),
                           static_cast<std::uint32_t>(ch), 4);
  RegionCrop crop;
  crop.pixels = std::move(image.pixels);
  crop.page = page.page;
  crop.width = image.width;
  crop.height = image.height;
  crop.origin_x = static_cast<std::uint32_t>(left);
  crop.origin_y = static_cast<std::uint32_t>(top);
  return crop;
}

BBox widen_ocr_region(const BBox& region) {
  double left = std::max(region.x - 0.008, 0.0);
  double top = std::max(region.y - 0.008, 0.0);
  // std::max returns its first argument when the comparison involves NaN, so the clamp above lets
  // a NaN through.
  if (std::isnan(left)) left = 0.0;
  if (std::isnan(top)) top = 0.0;
  const double right = std::min(region.x + region.width + 0.008, 1.0);
  const double bottom = std::min(region.y + region.height + 0.008, 1.0);
  // The size is taken from the clamped edges: a region at x 0 with width 0.5 becomes 0.508 wide,
  // not 0.516.
  return BBox{left, top, right - left, bottom - top};
}

Result<StructuredBlock> ocr_region(const OcrEngine& engine, const RenderedPage& page, const BBox& region) {
  auto crop = crop_normalized_region(page, widen_ocr_region(region));
  if (!crop) return Err("OCR region crop is too small");
  if (!buffer_covers(crop->pixels.size(), crop->width, crop->height))
    return Err("OCR region bitmap has invalid dimensions");
  PAPYREL_TRY(auto readings, read_image_lines(engine, crop->pixels.data(), crop->width, crop->height));
  // Unlike ocr_page, which returns a page without text, a region with nothing readable is an error
  // to the caller.
  if (readings.empty()) return Err("OCR region produced no text");
  auto lines = ocr_lines_from_readings(readings, crop->origin_x, crop->origin_y, static_cast<double>(page.width),
                                       static_cast<double>(page.height));
  StructuredBlock block = build_text_block(std::move(lines), TextSourceType::ocr);
  // The lines may reach into the widened border, but the block keeps the place the caller asked
  // for.
  block.bbox = region;
  return block;
}

}  // namespace papyrel::pdf
