// OCR speed and quality on real material: milliseconds per recognised text line on one thread (the
// lines of a real paper page rendered 2200 pixels wide, as the layout and OCR pass renders them,
// and the title-line crop of the shared test data); seconds per whole scanned page with 1 and 4
// line workers and the word recall against the page's text layer, next to Tesseract's seconds and
// recall on the same page images; and seconds per cover OCR (render of page 1, engine load and the
// title band read, as the library import runs it). Each recogniser session runs on one thread, so
// the one-worker figures are per core. Target: a whole page in under 3 s on one core, so that the
// document import's budget of 6 s per page holds on a two-core machine.
// Run: taskset -c 0-3 build/bench/bench_ocr
#include <benchmark/benchmark.h>

#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pdf/ocr/cover_ocr.h"
#include "pdf/ocr/line_ocr.h"
#include "pdf/ocr/ocr_recognizer.h"
#include "pdf/ocr/text_regions.h"
#include "pdf/render/pdfium_renderer.h"
#include "pdf/text_extract.h"
#include "support/ocr_sample_papers.h"
#include "support/scanned_pdf.h"
#include "support/word_recall.h"
#include "utils/image.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel::pdf;

// A page of running text (two paragraphs of prose and a code listing, no figure).
const char* kPaper = "sandwich__sandwich.pdf";
constexpr std::uint32_t kPage = 3;

// An engine whose sessions run on one thread each, reading with one line worker.
std::unique_ptr<OcrEngine> one_thread_engine(std::string& error) {
  auto engine = load_ocr_engine_from(fs::path(PAPYREL_RESOURCES_DIR) / "ocr", 1);
  if (!engine) {
    error = engine.error();
    return nullptr;
  }
  (*engine)->line_workers = 1;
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
  const auto boxes = segment_lines_in_reading_order(page->pixels.data(), page->width, page->height);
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

// Whole pages as a scanner gives them: pages 1 and 2 of the sample papers of the OCR recall test
// (three kinds of layout, support/ocr_sample_papers.h) rendered 1700 pixels wide, wrapped as
// image-only PDFs and rendered again 2200 pixels wide as the layout and OCR pass reads them. Each
// page keeps the words of its original text layer for the recall.
struct ScannedPage {
  std::string kind;
  std::string name;
  RenderedPage image;
  std::string reference;
};

const std::vector<ScannedPage>& scanned_pages(std::string& error) {
  static std::string load_error;
  static const std::vector<ScannedPage> pages = [] {
    std::vector<ScannedPage> out;
    // The text layers and scans first: a renderer holds the engine lock that they take too.
    struct Scan {
      std::string kind;
      std::string name;
      fs::path pdf;
      std::vector<std::string> text;
    };
    std::vector<Scan> scans;
    for (const auto& kind : papyrel::testing::ocr_sample_kinds(fs::path(PAPYREL_TESTDATA_DIR)))
      for (const std::string& paper : kind.papers) {
        const fs::path pdf = kind.folder / paper;
        if (!fs::exists(pdf)) continue;
        auto text = extract_text_by_pages(pdf.string());
        if (!text || text->size() < 2) continue;
        const fs::path scan = papyrel::bench::temp_root("papyrel-ocr-bench") / (pdf.stem().string() + ".scan.pdf");
        papyrel::testing::write_pdf(
            scan, papyrel::testing::scanned_copy(pdf.string(), {1, 2}, papyrel::testing::kOcrSampleScanWidth));
        scans.push_back({kind.name, pdf.stem().string(), scan, std::move(*text)});
      }
    auto renderer = load_pdfium();
    if (!renderer) {
      load_error = renderer.error();
      return out;
    }
    for (const Scan& scan : scans)
      for (std::uint32_t p = 1; p <= 2; ++p) {
        auto image = render_pdf_page(**renderer, scan.pdf.string(), p, 2200);
        if (image) out.push_back({scan.kind, scan.name + " p" + std::to_string(p), std::move(*image), scan.text[p - 1]});
      }
    if (out.empty()) load_error = "sample papers not present";
    return out;
  }();
  error = load_error;
  return pages;
}

// Words found over all pages and per kind of layout.
struct RecallSum {
  std::map<std::string, std::pair<int, int>> kinds;  // found, total
  void add(const ScannedPage& page, const std::string& text) {
    const auto [f, t] = papyrel::testing::words_found(page.reference, text);
    kinds[page.kind].first += f;
    kinds[page.kind].second += t;
    kinds["all"].first += f;
    kinds["all"].second += t;
  }
  void report(benchmark::State& state) const {
    for (const auto& [kind, ft] : kinds)
      state.counters["recall_" + kind] = ft.second == 0 ? 0.0 : static_cast<double>(ft.first) / ft.second;
  }
};

// Finding the columns and lines of a page (no recognition): the part of a page's OCR that the
// line workers do not share.
void BM_SegmentPageLines(benchmark::State& state) {
  std::string error;
  const auto& pages = scanned_pages(error);
  if (pages.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const ScannedPage& page : pages)
      lines += segment_lines_in_reading_order(page.image.pixels.data(), page.image.width, page.image.height).size();
  }
  state.counters["lines_per_page"] = static_cast<double>(lines) / static_cast<double>(pages.size());
  state.counters["s_per_page"] = benchmark::Counter(static_cast<double>(pages.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_SegmentPageLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole-page OCR (segmentation and recognition of every line) with 1 and 4 line workers: seconds
// per page and the word recall against the text layer. Run on a quiet machine, or pinned to the
// cores it may use (taskset -c 0-3), for figures that compare.
void BM_WholePageOcr(benchmark::State& state) {
  std::string error;
  auto engine = one_thread_engine(error);
  const auto& pages = scanned_pages(error);
  if (!engine || pages.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  engine->line_workers = static_cast<std::size_t>(state.range(0));
  RecallSum recall;
  for (auto _ : state) {
    recall = {};
    for (const ScannedPage& page : pages) {
      auto ocr = ocr_page(*engine, page.image);
      if (!ocr) {
        state.SkipWithError(ocr.error().c_str());
        return;
      }
      recall.add(page, ocr->text);
    }
  }
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["s_per_page"] = benchmark::Counter(static_cast<double>(pages.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  recall.report(state);
}
BENCHMARK(BM_WholePageOcr)->ArgName("workers")->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The same pages read by Tesseract (Debian's tesseract-ocr with the English model) from the same
// 2200-pixel images, on 1 and 4 threads (OMP_THREAD_LIMIT): seconds per page and word recall, for
// comparison. Skipped when Tesseract is not installed.
void BM_TesseractWholePage(benchmark::State& state) {
  if (!papyrel::utils::find_executable("tesseract")) {
    state.SkipWithError("tesseract is not installed (Debian: tesseract-ocr tesseract-ocr-eng)");
    return;
  }
  std::string error;
  const auto& pages = scanned_pages(error);
  if (pages.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& image = pages[i].image;
    auto png = papyrel::utils::encode_png(image.pixels, image.width, image.height, papyrel::utils::PngSpeed::Fast);
    if (!png) {
      state.SkipWithError(png.error().c_str());
      return;
    }
    files.push_back(papyrel::bench::temp_root("papyrel-ocr-bench") / ("page" + std::to_string(i) + ".png"));
    std::ofstream(files.back(), std::ios::binary) << *png;
  }
  papyrel::utils::ProcessOptions options;
  options.stdin_from_dev_null = true;
  options.timeout = std::chrono::minutes(5);
  options.environment_changes.emplace_back("OMP_THREAD_LIMIT", std::to_string(state.range(0)));
  RecallSum recall;
  for (auto _ : state) {
    recall = {};
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // 2200 pixels across a page of about 8.5 inches.
      auto run = papyrel::utils::run_process({"tesseract", files[i].string(), "stdout", "--dpi", "259", "-l", "eng"},
                                             options);
      if (!run || !run->success()) {
        const std::string why =
            run ? papyrel::utils::describe_process_end(*run, options) + ": " + run->stderr_text : run.error();
        state.SkipWithError(why.c_str());
        return;
      }
      recall.add(pages[i], run->stdout_text);
    }
  }
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["s_per_page"] = benchmark::Counter(static_cast<double>(pages.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  recall.report(state);
}
BENCHMARK(BM_TesseractWholePage)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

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
