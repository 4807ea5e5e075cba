// The layout and OCR pass of extract_structured_pages: which blocks go to OCR and when OCR text
// replaces them, the switches and warnings of the pass, whole-page and region OCR with the real
// model, and a worker abandoned in the middle of OCR.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "pdf/layout_ocr_pass.h"
#include "pdf/ocr/line_ocr.h"
#include "pdf/ocr/text_regions.h"
#include "pdf/pdf_job_abort.h"
#include "pdf/pdf_worker.h"
#include "pdf/text_extract.h"
#include "pdf/text_quality.h"
#include "pdf/word_vocabulary.h"
#include "embedding/provisioning.h"
#include "support/onnx_graphs.h"
#include "support/pdf_fixtures.h"
#include "support/raw_pdf.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/process.h"
#include "support/word_recall.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const std::string kOcrUnavailable =
    "OCR fallback unavailable: portable OCR models not found; run scripts/download_ocr_models.sh";

fs::path ocr_model_dir() { return fs::path(PAPYREL_RESOURCES_DIR) / "ocr"; }
bool have_ocr_models() { return fs::exists(ocr_model_dir() / "en_dict.txt"); }

StructuredBlock block(std::optional<std::string> role, float score, std::vector<std::string> issues,
                      std::string text = "") {
  StructuredBlock b;
  b.role = std::move(role);
  b.quality_score = score;
  b.quality_issues = std::move(issues);
  b.normalized_text = std::move(text);
  return b;
}

TEST(LayoutOcrPass, BlockNeedsOcr) {
  struct Case {
    const char* name;
    StructuredBlock b;
    bool needs;
  };
  const std::vector<Case> cases = {
      {"unreadable text", block(std::nullopt, 0.9f, {"lowReadableCharacterRatio"}), true},
      {"garbled text", block("title", 0.9f, {"garbledUnicode"}), true},
      {"no text (a placeholder)", block("plain_text", 0.0f, {"noText"}), true},
      {"a weak plain-text region", block("plain_text", 0.61f, {"sparseText"}), true},
      {"a plain-text region at the limit", block("plain_text", 0.62f, {}), false},
      {"a weak block without a role", block(std::nullopt, 0.3f, {"tooLittleText"}), false},
      {"a weak caption", block("figure_caption", 0.3f, {"tooLittleText"}), false},
      {"a table is never read again", block("table", 0.0f, {"noText"}), false},
      {"nor a figure", block("figure", 0.0f, {"garbledUnicode"}), false},
      {"nor an abandon region", block("abandon", 0.0f, {"noText"}), false},
      {"nor a formula", block("formula", 0.0f, {"lowReadableCharacterRatio"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_needs_ocr(c.b), c.needs);
  }
}

TEST(LayoutOcrPass, OcrBlockIsBetter) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string v7 = "abcdefg", v8 = "abcdefgh", v16 = "abcdefghijklmnop";
  struct Case {
    const char* name;
    StructuredBlock old_block, ocr;
    bool better;
  };
  const std::vector<Case> cases = {
      {"empty OCR text", block(std::nullopt, 0.0f, {"noText"}), block(std::nullopt, 1.0f, {}, ""), false},
      {"7 visible characters are too few", block(std::nullopt, 0.0f, {"noText"}), block(std::nullopt, 1.0f, {}, v7),
       false},
      {"unreadable old block: 0.03 better and at least half as long",
       block(std::nullopt, 0.4f, {"lowReadableCharacterRatio"}, v16), block(std::nullopt, 0.43f, {}, v8), true},
      {"unreadable old block: 0.02 better is not enough", block(std::nullopt, 0.4f, {"garbledUnicode"}, v16),
       block(std::nullopt, 0.42f, {}, v8), false},
      {"unreadable old block: fewer than half its characters",
       block(std::nullopt, 0.4f, {"noText"}, v16 + "qqq"), block(std::nullopt, 1.0f, {}, v8), false},
      {"weak old block: 0.05 better with 16 characters", block("plain_text", 0.5f, {}, v16 + v16),
       block(std::nullopt, 0.55f, {}, v16), true},
      {"weak old block: 0.04 better is not enough", block("plain_text", 0.5f, {}, v16 + v16),
       block(std::nullopt, 0.54f, {}, v16), false},
      {"short old block of good score", block("plain_text", 0.9f, {}, "abc"), block(std::nullopt, 0.95f, {}, v16), true},
      {"a NaN old score counts as weak", block("plain_text", nan, {}, v16 + v16), block(std::nullopt, 0.9f, {}, v16),
       false},
      {"good old block stays", block("plain_text", 0.8f, {}, v16 + v16), block(std::nullopt, 1.0f, {}, v16 + v16),
       false},
      {"15 OCR characters against a weak block", block("plain_text", 0.3f, {}, v16), block(std::nullopt, 1.0f, {}, "abcdefghijklmno"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ocr_block_is_better(c.old_block, c.ocr), c.better);
  }
}

class PassTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const testing::PdfSpec& doc) {
    return testing::write_pdf(dir_ / name, doc).string();
  }
  // A layout model that finds one plain_text region over the whole of any page.
  bool write_layout_model() {
    testing::FixedOutputModel m;
    m.input_name = "images";
    m.input_shape = {1, 3, 1024, 1024};
    m.output_name = "output0";
    m.output_shape = {1, 1, 6};
    m.values = {0, 0, 1024, 1024, 0.9f, 1};
    fs::create_directories(dir_ / "layout");
    return testing::write_fixed_output_model(dir_ / "layout" / "doclayout_yolo.onnx", m);
  }
  TempDir dir_;
  ScopedEnv engine_{"PAPYREL_PDF_TEXT_ENGINE", std::nullopt};
  ScopedEnv switch_{"PAPYREL_PDF_OCR", std::nullopt};
  ScopedEnv layout_{"DOCLAYOUT_MODEL_DIR", (dir_ / "no-layout-model").string()};
  ScopedEnv models_{"PAPYREL_OCR_MODEL_DIR", (dir_ / "no-ocr-models").string()};
};

TEST_F(PassTest, MissingOrBrokenModelsKeepTheWarningAndLogTheRealCause) {
  const std::string path = write("p.pdf", testing::single_page_pdf(testing::sample_lines(4)));
  ::testing::internal::CaptureStderr();
  auto missing = extract_structured_pages(path, true);
  const std::string missing_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->warnings, std::vector<std::string>{kOcrUnavailable});
  EXPECT_NE(missing_log.find("[pdf_ocr] OCR fallback unavailable: portable OCR models not found"), std::string::npos)
      << missing_log;

  // All four files present but the model broken: the same warning, the real cause in the log.
  const fs::path broken = dir_ / "broken";
  for (const char* name : {"ch_PP-OCRv4_rec_infer.onnx", "en_PP-OCRv4_rec_infer.onnx"})
    testing::write_text(broken / name, "not a model");
  for (const char* name : {"ppocr_keys_v1.txt", "en_dict.txt"}) testing::write_text(broken / name, "a\nb\n");
  ScopedEnv models("PAPYREL_OCR_MODEL_DIR", broken.string());
  ::testing::internal::CaptureStderr();
  auto failed = extract_structured_pages(path, true);
  const std::string failed_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->warnings, std::vector<std::string>{kOcrUnavailable});
  EXPECT_NE(failed_log.find("[pdf_ocr] OCR fallback unavailable: load OCR recognition model: "), std::string::npos)
      << failed_log;
  EXPECT_EQ(failed->ocr_regions_checked, 0u);
}

TEST_F(PassTest, LayoutRunsWithOcrOffOrUnavailable) {
  if (!write_layout_model()) GTEST_SKIP() << "python3-onnx is not available";
  ScopedEnv layout("DOCLAYOUT_MODEL_DIR", (dir_ / "layout").string());
  const std::string path = write("two.pdf", testing::two_column_pdf());
  struct Case {
    const char* name;
    std::optional<std::string> ocr_switch;
    std::vector<std::string> warnings;
  };
  const std::string layout_note = "DocLayout reconstructed semantic text blocks on 1 page(s).";
  const std::vector<Case> cases = {
      {"OCR off: no OCR warning", "off", {layout_note}},
      {"OCR on without models: the OCR warning first", std::nullopt, {kOcrUnavailable, layout_note}},
      {"OFF in capitals leaves OCR on", "OFF", {kOcrUnavailable, layout_note}},
      {"surrounding spaces leave OCR on", " off ", {kOcrUnavailable, layout_note}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ocr("PAPYREL_PDF_OCR", c.ocr_switch);
    auto result = extract_structured_pages(path, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->warnings, c.warnings);
    ASSERT_EQ(result->pages.size(), 1u);
    ASSERT_EQ(result->pages[0].blocks.size(), 1u);
    EXPECT_EQ(result->pages[0].blocks[0].role, std::optional<std::string>("plain_text"));
    EXPECT_NE(result->pages[0].text.find("Left column line 1 reads first"), std::string::npos);
  }
  // Without the flag nothing of the pass runs.
  auto plain = extract_structured_pages(path, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->warnings.empty());
  EXPECT_FALSE(plain->pages[0].blocks[0].role);
}

class RealModelPass : public PassTest {
 protected:
  void SetUp() override {
    if (!have_ocr_models()) GTEST_SKIP() << "OCR models are not in the build's resources";
    // The tokenizer whose vocabulary tells words from junk, as start-up records it.
    embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
  }
  ScopedEnv real_models_{"PAPYREL_OCR_MODEL_DIR", ocr_model_dir().string()};
};

bool known_word(std::string_view word) {
  const WordVocabulary* vocabulary = shared_word_vocabulary();
  return vocabulary && vocabulary->contains(word);
}

// Each letter three places on (a font whose glyphs map to the wrong letters).
std::string shifted(const std::string& line) {
  std::string out = line;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 3) % 26);
  return out;
}

// A scanned page under an invisible text layer of `layer` at the places of the page's lines: what
// a scanner's own OCR or a broken font leaves.
testing::PdfSpec scan_with_text_layer(const std::string& source, const std::vector<std::string>& layer) {
  testing::PdfSpec scan = testing::scanned_copy(source, {1}, 1700);
  for (auto& t : testing::text_lines(layer, 72, 770 * scan.pages[0].height / 842.0)) {
    t.invisible = true;
    scan.pages[0].texts.push_back(std::move(t));
  }
  return scan;
}

TEST_F(RealModelPass, ScannedPageIsReadWholeAndReplaced) {
  const auto lines = testing::sample_lines(6, 3);
  const std::string source = write("source.pdf", testing::single_page_pdf(lines));
  const std::string scan = write("scan.pdf", testing::scanned_copy(source, {1}, 1700));
  auto result = extract_structured_pages(scan, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->warnings.empty()) << result->warnings.front();
  EXPECT_EQ(result->ocr_regions_checked, 1u);
  EXPECT_EQ(result->ocr_regions_used, 1u);
  ASSERT_EQ(result->pages.size(), 1u);
  const StructuredPage& page = result->pages[0];
  EXPECT_EQ(page.source_type, TextSourceType::ocr);
  EXPECT_EQ(page.width, 2200.0f);  // pixels of the OCR bitmap
  EXPECT_TRUE(page.chars.empty());
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_GE(testing::word_recall(want, page.text), 0.95) << page.text;
}

TEST_F(RealModelPass, RegionOcrErrorOnPageTwoLeavesTheBlockAndWarns) {
  testing::PdfSpec doc = testing::single_page_pdf(testing::sample_lines(5));
  // Page 2: good text, and far below it a text layer of symbols that nothing draws: that block is
  // unreadable and its region holds no ink.
  testing::PdfPageSpec hidden = testing::single_page_pdf(testing::sample_lines(5, 1)).pages[0];
  for (auto& t : testing::text_lines({"\xE2\x80\xA0\xE2\x80\xA1\xC2\xA7\xC2\xB6\xE2\x80\xA2 \xE2\x80\xA0\xC2\xA7\xC2\xB6 "
                                      "\xE2\x80\xA1\xE2\x80\xA2\xC2\xA7 \xC2\xB6\xE2\x80\xA0\xE2\x80\xA1\xC2\xA7"},
                                     72, 300)) {
    t.invisible = true;
    hidden.texts.push_back(std::move(t));
  }
  doc.pages.push_back(hidden);
  const std::string path = write("hidden.pdf", doc);
  auto plain = extract_structured_pages(path, false);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->pages.size(), 2u);
  ASSERT_EQ(plain->pages[1].blocks.size(), 2u);
  ASSERT_TRUE(plain->pages[1].blocks[1].bbox);
  ASSERT_TRUE(block_needs_ocr(plain->pages[1].blocks[1]));

  auto result = extract_structured_pages(path, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->warnings, std::vector<std::string>{"OCR page 2 region skipped: OCR region produced no text"});
  EXPECT_EQ(result->ocr_regions_checked, 1u);
  EXPECT_EQ(result->ocr_regions_used, 0u);
  EXPECT_EQ(result->pages[1].text, plain->pages[1].text);
  EXPECT_EQ(result->pages[0].text, plain->pages[0].text);
}

TEST_F(RealModelPass, GarbledTextLayerBlocksAreReplacedByOcr) {
  const fs::path paper = testing::testdata_dir() / "rvignettes-jss" / "pdf" / "lme4__PLSvGLS.pdf";
  if (!fs::exists(paper)) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  auto merged = extract_structured_pages(paper.string(), false);
  ASSERT_TRUE(merged) << merged.error();
  std::vector<StructuredPage> first;
  first.push_back(std::move(merged->pages[0]));
  const std::string before = first[0].text;

  LayoutOcrResources resources;
  auto renderer = load_pdfium();
  ASSERT_TRUE(renderer) << renderer.error();
  resources.renderer = std::move(*renderer);
  auto engine = load_ocr_engine();
  ASSERT_TRUE(engine) << engine.error();
  resources.engine = std::move(*engine);
  auto result = run_layout_and_ocr_pass_with(std::move(first), paper.string(), resources, {});
  EXPECT_GE(result.ocr_regions_used, 1u);
  EXPECT_GE(result.ocr_regions_checked, result.ocr_regions_used);
  const StructuredPage& page = result.pages[0];
  EXPECT_EQ(before.find("Penalized"), std::string::npos);
  EXPECT_NE(page.text.find("Penalized least squares versus generalized"), std::string::npos) << page.text;
  EXPECT_GT(page.quality_score, 0.8f);
}

// A text layer of real letters that form no words passes the quality score; the page is read by OCR
// and the OCR page replaces it. The same scan under a right text layer is left alone.
TEST_F(RealModelPass, TextLayerOfUnknownWordsIsReplacedWhenOcrReadsBetter) {
  if (!shared_word_vocabulary()) GTEST_SKIP() << "no tokenizer in the build's resources";
  const auto lines = testing::sample_lines(20, 4);
  const std::string source = write("source.pdf", testing::single_page_pdf(lines));
  std::vector<std::string> junk;
  for (const auto& l : lines) junk.push_back(shifted(l));
  std::string want;
  for (const auto& l : lines) want += l + "\n";

  const std::string garbled = write("garbled.pdf", scan_with_text_layer(source, junk));
  auto before = extract_structured_pages(garbled, false);
  ASSERT_TRUE(before) << before.error();
  EXPECT_GE(before->pages[0].quality_score, 0.62f);  // the score alone would keep it
  EXPECT_TRUE(text_is_garbled(measure_text_garble(before->pages[0].text, known_word)));

  auto after = extract_structured_pages(garbled, true);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->ocr_regions_checked, 1u);
  EXPECT_EQ(after->ocr_regions_used, 1u);
  EXPECT_EQ(after->pages[0].source_type, TextSourceType::ocr);
  EXPECT_GE(testing::word_recall(want, after->pages[0].text), 0.95) << after->pages[0].text;

  const std::string right = write("right.pdf", scan_with_text_layer(source, lines));
  auto plain = extract_structured_pages(right, false);
  auto kept = extract_structured_pages(right, true);
  ASSERT_TRUE(plain && kept);
  EXPECT_EQ(kept->ocr_regions_checked, 0u);
  EXPECT_EQ(kept->pages[0].text, plain->pages[0].text);
}

// A page whose text layer is a short line of words beside a grid of small squares (a page of
// annotation marks): OCR reads the squares as letters ("DIIDIDD") around the line, and such a
// reading replaces no layer that reads as words, however short. A scan whose short layer is what
// its first words say is still read whole by OCR.
TEST_F(RealModelPass, AShortLayerOfWordsIsKeptAgainstOcrOfMarks) {
  if (!shared_word_vocabulary()) GTEST_SKIP() << "no tokenizer in the build's resources";
  testing::RawPdf marks;
  const int font = marks.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  std::string content = "0 0 1 rg\n";
  for (int row = 0; row < 70; ++row)
    for (int column = 0; column < 57; ++column) content += fmt::format("{} {} 8 8 re f\n", 20 + column * 10, 20 + row * 10);
  content += "0 g BT /F1 12 Tf 72 740 Td (Annotations page text) Tj ET\n";
  marks.add_page(fmt::format("/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}>>>>", testing::ref(font)), content);
  const std::string marked = (dir_ / "marks.pdf").string();
  testing::write_bytes(marked, marks.bytes());
  auto kept = extract_structured_pages(marked, true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->ocr_regions_checked, 1u);
  EXPECT_EQ(kept->ocr_regions_used, 0u);
  EXPECT_EQ(kept->pages[0].text, "Annotations page text");

  const auto lines = testing::sample_lines(6, 3);
  const std::string source = write("source.pdf", testing::single_page_pdf(lines));
  const std::string first_words = lines[0].substr(0, lines[0].find(' ', 12));
  ASSERT_LT(first_words.size(), 24u);
  const std::string scan = write("scan.pdf", scan_with_text_layer(source, {first_words}));
  auto read = extract_structured_pages(scan, true);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->ocr_regions_used, 1u);
  EXPECT_EQ(read->pages[0].source_type, TextSourceType::ocr);
}

// Text in a language the vocabulary does not hold reads no better by OCR: two pages are tried,
// the rest of the document is not, and every page keeps its text layer.
TEST_F(RealModelPass, TextInAnotherLanguageIsTriedTwiceAndKept) {
  if (!shared_word_vocabulary()) GTEST_SKIP() << "no tokenizer in the build's resources";
  const std::vector<std::string> latin = {
      "Lorem ipsum dolor sit amet, consectetuer adipiscing elit. Ut purus elit,",
      "vestibulum ut, placerat ac, adipiscing vitae, felis. Curabitur dictum",
      "gravida mauris. Nam arcu libero, nonummy eget, consectetuer id, vulputate",
      "a, magna. Donec vehicula augue eu neque. Pellentesque habitant morbi",
      "tristique senectus et netus et malesuada fames ac turpis egestas. Mauris",
      "ut leo. Cras viverra metus rhoncus sem. Nulla et lectus vestibulum urna",
      "fringilla ultrices. Phasellus eu tellus sit amet tortor gravida placerat."};
  testing::PdfSpec doc;
  for (int p = 0; p < 3; ++p) doc.pages.push_back(testing::single_page_pdf(latin).pages[0]);
  const std::string path = write("latin.pdf", doc);
  auto plain = extract_structured_pages(path, false);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(text_is_garbled(measure_text_garble(plain->pages[0].text, known_word)));

  auto result = extract_structured_pages(path, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->ocr_regions_checked, 2u);
  EXPECT_EQ(result->ocr_regions_used, 0u);
  for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(result->pages[p].text, plain->pages[p].text);
}

// A real paper whose font maps its glyphs to symbols: every page, whatever its score, is read by
// OCR and none stays junk.
TEST_F(RealModelPass, GarbledRealPaperIsReadByOcrOnEveryPage) {
  const fs::path paper = testing::testdata_dir() / "rvignettes-jss" / "pdf" / "lme4__PLSvGLS.pdf";
  if (!fs::exists(paper)) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  if (!shared_word_vocabulary()) GTEST_SKIP() << "no tokenizer in the build's resources";
  auto plain = extract_structured_pages(paper.string(), false);
  ASSERT_TRUE(plain) << plain.error();
  std::size_t passing_scores = 0;
  for (const auto& page : plain->pages) {
    EXPECT_TRUE(text_is_garbled(measure_text_garble(page.text, known_word))) << page.page;
    passing_scores += page.quality_score >= 0.62f ? 1 : 0;
  }
  EXPECT_GE(passing_scores, 3u);  // pages the score rule alone never read again

  auto result = extract_structured_pages(paper.string(), true);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->pages.size(), plain->pages.size());
  for (const auto& page : result->pages) {
    SCOPED_TRACE(page.page);
    const TextGarble g = measure_text_garble(page.text, known_word);
    EXPECT_FALSE(text_is_garbled(g));
    EXPECT_GT(g.known_share(), 0.75);
  }
}

// The line loop checks the job's abort signal before every line.
TEST_F(RealModelPass, AbandonedJobReadsNoFurtherLine) {
  auto engine = load_ocr_engine();
  ASSERT_TRUE(engine) << engine.error();
  // One line of letter-like strokes (a solid bar would be taken for a rule).
  RenderedPage page{std::vector<std::uint8_t>(400 * 200 * 4, 255), 1, 400, 200};
  for (std::uint32_t y = 50; y < 70; ++y)
    for (std::uint32_t x = 40; x < 360; ++x)
      if (x % 12 < 8)
        for (int c = 0; c < 3; ++c) page.pixels[(static_cast<std::size_t>(y) * 400 + x) * 4 + c] = 0;
  ASSERT_FALSE(segment_lines_in_reading_order(page.pixels.data(), page.width, page.height).empty());

  auto abort = std::make_shared<PdfJobAbort>();
  ScopedPdfJobAbort scope(abort);
  EXPECT_TRUE(ocr_page(**engine, page));
  abort->request();
  EXPECT_EQ(ocr_page(**engine, page).error(), kOcrJobAbandoned);
  EXPECT_EQ(ocr_region(**engine, page, BBox{0.05, 0.2, 0.9, 0.2}).error(), kOcrJobAbandoned);
}

// Runs the calling thread, and the threads it starts, on its first allowed core only.
class OneCore {
 public:
  OneCore() {
    CPU_ZERO(&saved_);
    ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    ok_ = ok_ && sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneCore() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// A job whose abort is requested while it reads pages by OCR (the worker's own check at its time
// limit) stops without reading the later pages. It runs on one core (its OCR then reads with one
// line worker), and the abort comes once the process has worked six seconds: the pages take well
// beyond that, however busy the machine.
TEST_F(RealModelPass, AbortedJobStopsItsOcr) {
  const std::string source = write("dense.pdf", testing::single_page_pdf(testing::sample_lines(48, 5)));
  const std::string scan = write("dense-scan.pdf", testing::scanned_copy(source, {1, 1, 1, 1, 1}, 1700));
  OneCore one_core;
  ASSERT_TRUE(one_core.ok());
  auto abort = std::make_shared<PdfJobAbort>();
  std::optional<Result<PdfTextExtraction>> outcome;
  std::thread job([&] {
    ScopedPdfJobAbort scope(abort);
    outcome = extract_structured_pages(scan, true);
  });
  const auto cpu = [] { return utils::read_process_usage(::getpid()).value().cpu_time; };
  const auto start = cpu();
  while (cpu() - start < 6s) std::this_thread::sleep_for(10ms);
  abort->request();
  job.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error();
  // The abort falls before the pass (no OCR at all) or inside a page's OCR (that page reports the
  // stop). Either way the later pages are not read.
  const PdfTextExtraction& extraction = **outcome;
  EXPECT_LT(extraction.ocr_regions_used, 5u);
  ASSERT_LE(extraction.warnings.size(), 1u);
  if (!extraction.warnings.empty()) {
    const std::string page_in_hand = "OCR page " + std::to_string(extraction.ocr_regions_used + 1) + " ";
    EXPECT_EQ(extraction.warnings[0].rfind(page_in_hand, 0), 0u) << extraction.warnings[0];
  }
  EXPECT_EQ(extraction.pages.back().source_type, TextSourceType::pdfExtract);
}

}  // namespace
}  // namespace papyrel::pdf
