// The checks made on a page before the engine runs it: form drawings counted with their repeats,
// image headers read for the memory their decoding takes, and pages past either limit refused at
// once by the native engine's text reading and rendering, while the sample papers pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "pdf/mupdf_context.h"
#include "pdf/page_guard.h"
#include "pdf/pdf_document.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/render/pdfium_renderer.h"
#include "pdf/text_extract.h"
#include "support/hostile_pdfs.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/process.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The processor time this process has used: the work done, whatever else the machine runs.
std::chrono::nanoseconds cpu_now() { return utils::read_process_usage(::getpid()).value().cpu_time; }

std::string write_file(const testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = (dir / name).string();
  testing::write_bytes(path, bytes);
  return path;
}

// Runs `check` on the first page of the PDF at `path`.
template <class Check>
auto on_first_page(const std::string& path, Check check) {
  auto document = load_pdf_document(path);
  EXPECT_TRUE(document) << document.error();
  fz_context* ctx = document->engine_context();
  pdf_document* doc = document->engine_document();
  pdf_obj* page = nullptr;
  fz_var(page);
  fz_try(ctx) { page = pdf_lookup_page_obj(ctx, doc, 0); }
  fz_catch(ctx) { page = nullptr; }
  EXPECT_NE(page, nullptr);
  return check(ctx, doc, page);
}

TEST(PageGuard, CountsFormDrawingsWithTheirRepeats) {
  testing::TempDir dir;
  struct Case {
    int depth;
    int fanout;
    std::uint64_t draws;  // the page draws the first form once, each form the next `fanout` times
  };
  for (const Case c : {Case{1, 10, 1}, Case{3, 10, 111}, Case{4, 2, 15}, Case{6, 3, 364}}) {
    const auto path = write_file(dir, "forms.pdf", testing::nested_forms_pdf(c.depth, c.fanout));
    auto draws = on_first_page(path, [](fz_context* ctx, pdf_document* doc, pdf_obj* page) {
      return count_page_form_draws(ctx, doc, page);
    });
    ASSERT_TRUE(draws) << draws.error();
    EXPECT_EQ(*draws, c.draws) << c.depth << " deep, " << c.fanout << " each";
  }
  const auto plain = write_file(dir, "plain.pdf", testing::make_pdf_bytes(testing::two_column_pdf()));
  EXPECT_EQ(on_first_page(plain, [](fz_context* ctx, pdf_document* doc, pdf_obj* page) {
              return count_page_form_draws(ctx, doc, page);
            }).value(),
            0u);
}

// Forty levels that each draw the next twice ask for 2^40 drawings: counting stops past the limit
// at once, and the engine refuses the page (text and rendering) with the memory error.
TEST(PageGuard, FormsThatFanOutAreRefusedAtOnce) {
  testing::TempDir dir;
  const auto path = write_file(dir, "fan.pdf", testing::nested_forms_pdf(40, 2));
  // Processor time, which a busy machine does not stretch: drawing the forms would take hours.
  const auto start = cpu_now();
  auto draws = on_first_page(path, [](fz_context* ctx, pdf_document* doc, pdf_obj* page) {
    return count_page_form_draws(ctx, doc, page);
  });
  ASSERT_TRUE(draws);
  EXPECT_GT(*draws, kMaxPageFormDraws);
  auto text = extract_text_by_pages(path);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "PDF page 1 needs more memory than allowed");
  auto renderer = load_pdfium();
  ASSERT_TRUE(renderer);
  auto rendered = render_pdf_page(**renderer, path, 1, 800);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), "pdfium render page 1: PDF page 1 needs more memory than allowed");
  EXPECT_LT(cpu_now() - start, 30s);
}

TEST(PageGuard, ImageHeadersGiveTheirDecodingNeed) {
  const std::uint64_t side = 60000;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> (*read)(const unsigned char*, std::size_t);
    std::optional<std::uint64_t> need;
  };
  const std::vector<Case> cases = {
      {"bare JPEG 2000 codestream", testing::jpx_codestream(60000), &jpx_decode_bytes, side * side * 5},
      {"JPEG 2000 in its JP2 boxes", testing::jpx_codestream(1000, true), &jpx_decode_bytes, 1000ull * 1000 * 5},
      {"JPEG baseline, RGB", testing::jpeg_header(16384, 8000, 3), &jpeg_decode_bytes, 16384ull * 8000 * 3 * 4},
      {"JPEG progressive, grey", testing::jpeg_header(400, 300, 1, true), &jpeg_decode_bytes, 400ull * 300 * 4},
      {"JBIG2 page information", testing::jbig2_page_info(60000, 70000), &jbig2_decode_bytes, 60000ull * 70000},
      {"JPEG 2000 cut short", testing::jpx_codestream(60000).substr(0, 20), &jpx_decode_bytes, std::nullopt},
      {"no JPEG", "not an image at all", &jpeg_decode_bytes, std::nullopt},
      {"JBIG2 without page information", std::string(40, '\0'), &jbig2_decode_bytes, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(c.read(data, c.bytes.size()), c.need) << c.what;
  }
}

// An image whose header claims more than the budget is refused before any decoder runs: the page
// is not rendered (the memory error), its text is still read, without decoding the image (the
// engine decodes a JPEG 2000 image whole as soon as a page draws it, text or not), and the other
// pages render.
TEST(PageGuard, ImagesPastTheBudgetAreNotRendered) {
  testing::TempDir dir;
  testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, "256");
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"jpx.pdf", testing::jpx_header_bomb_pdf(60000)},
           {"jpeg.pdf", testing::jpeg_header_bomb_pdf(16384)},
           {"flate.pdf", testing::flate_zero_image_pdf(17000)}}) {
    const auto path = write_file(dir, name, bytes);
    {
      auto renderer = load_pdfium();  // holds the engine until the text is read below
      ASSERT_TRUE(renderer);
      const auto start = cpu_now();
      auto rendered = render_pdf_page(**renderer, path, 1, 800);
      ASSERT_FALSE(rendered) << name;
      EXPECT_EQ(rendered.error(), "pdfium render page 1: PDF page 1 needs more memory than allowed") << name;
      EXPECT_LT(cpu_now() - start, 10s) << name;
    }
    const auto start = cpu_now();
    auto text = extract_text_by_pages(path);
    ASSERT_TRUE(text) << name << ": " << text.error();
    EXPECT_NE(text->at(0).find("hostile page"), std::string::npos) << name;
    EXPECT_LT(cpu_now() - start, 10s) << name;
  }
  const auto small = write_file(dir, "small.pdf", testing::flate_zero_image_pdf(200));
  auto renderer = load_pdfium();
  ASSERT_TRUE(renderer);
  EXPECT_TRUE(render_pdf_page(**renderer, small, 1, 800));
}

// The sample papers: no page draws forms anywhere near the limit, and every page may be rendered
// under the default budget.
TEST(PageGuard, SamplePapersPassTheChecks) {
  std::vector<fs::path> pdfs;
  for (const char* corpus : {"rvignettes-jss/pdf", "publisher-templates"}) {
    const fs::path root = testing::testdata_dir() / corpus;
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.path().extension() == ".pdf") pdfs.push_back(entry.path());
  }
  if (pdfs.empty()) GTEST_SKIP() << "shared test data not present";
  std::uint64_t most = 0;
  for (const auto& pdf : pdfs) {
    auto document = load_pdf_document(pdf.string());
    ASSERT_TRUE(document) << pdf;
    fz_context* ctx = document->engine_context();
    pdf_document* doc = document->engine_document();
    for (std::uint32_t i = 0; i < document->page_count(); ++i) {
      pdf_obj* page = nullptr;
      fz_var(page);
      fz_try(ctx) { page = pdf_lookup_page_obj(ctx, doc, static_cast<int>(i)); }
      fz_catch(ctx) { page = nullptr; }
      if (page == nullptr) continue;
      auto draws = count_page_form_draws(ctx, doc, page);
      ASSERT_TRUE(draws) << pdf << " page " << i + 1;
      most = std::max(most, *draws);
      auto work = check_page_work(ctx, doc, page, true);
      ASSERT_TRUE(work) << pdf << " page " << i + 1;
      EXPECT_EQ(*work, PageWork::within_limits) << pdf << " page " << i + 1;
    }
  }
  std::cerr << pdfs.size() << " papers, most form drawings on one page: " << most << "\n";
  EXPECT_LT(most, kMaxPageFormDraws / 10);
}

}  // namespace
}  // namespace papyrel::pdf
