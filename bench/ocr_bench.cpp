// OCR speed on real material, on one thread: milliseconds per recognised text line (the lines of a
// real paper page rendered 2200 pixels wide, as the layout and OCR pass renders them, and the
// title-line crop of the shared test data), and seconds per whole-page OCR of such a page
// (segmentation and recognition of every line), and seconds per cover OCR (render of page 1,
// engine load and the title band read, as the library import runs it) of real papers. The
// recogniser sessions run on one thread, so the figures are per core. Target: a whole A4 page in under 3 s on one core, so
// that the document import's budget of 6 s per page holds on a two-core machine.
// Run: build/bench/bench_ocr
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf_import/ocr/cover_ocr.h"
#include "pdf_import/ocr/line_ocr.h"
#include "pdf_import/ocr/ocr_recognizer.h"
#include "pdf_import/render/pdfium_renderer.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel::pdf_import;

// A page of running text (two paragraphs of prose and a code listing, no figure).
const char* kPaper = "sandwich__sandwich.pdf";
constexpr std::uint32_t kPage = 3;

std::unique_ptr<OcrEngine> one_thread_engine(std::string& error) {
  auto engine = load_ocr_engine_from(fs::path(PAPYREL_RESOURCES_DIR) / "ocr", 1);
  if (!engine) {
    error = engine.error();
    return nullptr;
  }
  return std::move(*engine);
}

std::optional<RenderedPage> real_page(std::string& error) {
  const fs::path pdf = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf" / kPaper;
  auto renderer = load_pdfium();
  if (!renderer) {
    error = renderer.error();
    return std::nullopt;
  }
  auto page = render_pdf_page(**renderer, pdf.string(), kPage, 2200);
  if (!page) {
    error = page.error();
    return std::nullopt;
  }
  return std::move(*page);
}

// The one-thread engine and the rendered real page, or a skip with the reason.
struct PageFixture {
  std::unique_ptr<OcrEngine> engine;
  std::optional<RenderedPage> page;
};
std::optional<PageFixture> page_fixture(benchmark::State& state) {
  std::string error;
  PageFixture f;
  f.engine = one_thread_engine(error);
  if (f.engine) f.page = real_page(error);
  if (!f.engine || !f.page) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  return f;
}

void BM_RecognizeLineOfRealPage(benchmark::State& state) {
  auto fixture = page_fixture(state);
  if (!fixture) return;
  auto& engine = fixture->engine;
  auto& page = fixture->page;
  const auto boxes = segment_text_lines(page->pixels.data(), page->width, page->height);
  if (boxes.empty()) {
    state.SkipWithError("no text lines found");
    return;
  }
  std::size_t next = 0;
  std::size_t columns = 0;
  for (auto _ : state) {
    const LineBox& box = boxes[next++ % boxes.size()];
    auto line = recognize_line_best(*engine, page->pixels.data(), page->width, page->height, box);
    benchmark::DoNotOptimize(line);
    columns += ocr_input_width(box.x1 - box.x0, box.y1 - box.y0);
  }
  state.counters["lines_on_page"] = static_cast<double>(boxes.size());
  state.counters["mean_input_width"] = static_cast<double>(columns) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecognizeLineOfRealPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

void BM_RecognizeTitleLineCrop(benchmark::State& state) {
  std::string error;
  auto engine = one_thread_engine(error);
  const fs::path crop = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "ocr-lines" / "zoo__zoo_title_line.png";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!engine || !png_image_begin_read_from_file(&image, crop.c_str())) {
    state.SkipWithError(engine ? "title-line crop not present" : error.c_str());
    return;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  const LineBox box{0, 0, image.width, image.height};
  for (auto _ : state) {
    auto line = recognize_line_best(*engine, pixels.data(), image.width, image.height, box);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_RecognizeTitleLineCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholePageOcr(benchmark::State& state) {
  auto fixture = page_fixture(state);
  if (!fixture) return;
  auto& engine = fixture->engine;
  auto& page = fixture->page;
  std::size_t chars = 0;
  for (auto _ : state) {
    auto ocr = ocr_page(*engine, *page);
    if (!ocr) {
      state.SkipWithError(ocr.error().c_str());
      return;
    }
    chars = ocr->text.size();
  }
  state.counters["text_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_WholePageOcr)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// Covers of different kinds: a short title over a long abstract, a two-line title, a title with
// a long author list.
const char* kCoverPapers[] = {"AER__AER.pdf", "sandwich__sandwich.pdf", "eRm__eRm.pdf", "xts__xts.pdf"};

void BM_CoverOcr(benchmark::State& state) {
  const fs::path models = fs::path(PAPYREL_RESOURCES_DIR) / "ocr";
  const fs::path pdf = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf" / kCoverPapers[state.range(0)];
  if (!fs::exists(models / "en_dict.txt") || !fs::exists(pdf)) {
    state.SkipWithError("OCR models or the sample paper not present");
    return;
  }
  setenv("PAPYREL_OCR_MODEL_DIR", models.c_str(), 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ocr_pdf_cover(pdf.string());
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    bytes = text->size();
  }
  state.SetLabel(kCoverPapers[state.range(0)]);
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CoverOcr)->DenseRange(0, 3)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
