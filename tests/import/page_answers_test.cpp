// A PDF gives its text or a clear error, the same on every run and on every road (parse_pdf, the
// document import, the folder import), in the real binary under a small memory budget and a small
// per-page limit of processor time set by the test: a page whose objects do not fit (tens of
// thousands of annotations) is that page's memory error, never an empty page, and no import stores
// the file; a page of thousands of fonts, which the engines' caches let fit, costs them far past
// the page's limit and is given up by both; a page the native engine cannot follow (an array
// nested 200,000 deep in its dictionary) is read; a decoder bomb between two pages costs its page
// only.
#include <chrono>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "embedding/provisioning.h"
#include "import_fixtures.h"
#include "import_test_support.h"
#include "metadata/pdf_title.h"
#include "support/hostile_pdfs.h"
#include "support/raw_pdf.h"
#include "support/serve_session.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLine = "A hostile page with one line of text.";
constexpr const char* kPageMemoryError = "PDF page 1 needs more memory than allowed";
// Runs of each road on the same file: the answers must not differ (the document import, which
// lays out and reads by OCR what the engines gave up, runs on the same extraction as parse_pdf).
constexpr int kRuns = 3;
constexpr int kDocumentRuns = 2;

enum class Expect { page_memory_error, page_given_up, line, pages_around_the_bomb };

struct Shape {
  const char* name;
  std::string (*make)();
  Expect expect;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      // The native engine holds an annotation object for each: twice the budget below.
      {"annotations", [] { return many_annotations_pdf(40000); }, Expect::page_memory_error},
      // Seconds of either engine's work, thirty times the page limit below.
      {"fonts", [] { return many_fonts_pdf(5000); }, Expect::page_given_up},
      {"deep_array", [] { return deep_array_page_pdf(5000); }, Expect::line},
      // Blanks that take either engine many times the page limit below.
      {"lzw_bomb", [] { return filter_bomb_pdf(StreamFilter::lzw, std::uint64_t{64} << 20); },
       Expect::pages_around_the_bomb},
      {"run_length_bomb", [] { return filter_bomb_pdf(StreamFilter::run_length, std::uint64_t{64} << 20); },
       Expect::pages_around_the_bomb},
  };
  return all;
}

// The page texts a road gave, or its error.
std::string answer_of(const Answer& answer, const char* pages_key = nullptr) {
  if (!answer.ok) return "error: " + answer.error;
  const json& pages = pages_key ? answer.value[pages_key] : answer.value[0];
  std::string texts;
  for (const auto& page : pages) texts += page["text"].get<std::string>() + "|";
  return texts;
}

std::string expected_texts(Expect expect) {
  if (expect == Expect::line) return std::string(kLine) + "|";
  if (expect == Expect::page_given_up) return "|";
  return "Page 1 of three.||Page 3 of three.|";
}

int expected_pages(Expect expect) { return expect == Expect::pages_around_the_bomb ? 3 : 1; }

class PageAnswers : public ServedImportTest {};

TEST_F(PageAnswers, EveryRoadGivesTheTextOrThePagesErrorTheSameEveryTime) {
  for (const Shape& shape : shapes()) write_file(folder_ / (std::string(shape.name) + ".pdf"), shape.make());
  ServeOptions options{app_};
  options.env = {{"PAPYREL_PDF_MEMORY_BUDGET_MB", "64"}, {"PAPYREL_PDF_PAGE_TEXT_MS", "100"}};
  ServeSession s(options);

  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string path = (folder_ / (std::string(shape.name) + ".pdf")).string();
    std::set<std::string> parsed, imported;
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < kRuns; ++run) {
      parsed.insert(answer_of(s.call("parse_pdf", {{"filePath", path}}, 600s)));
      if (run >= kDocumentRuns) continue;
      imported.insert(answer_of(
          s.call("read_pdf_text_for_document_import", {{"path", path}, {"documentId", "d"}}, 600s), "structuredPages"));
    }
    // How long the runs took is printed, not judged: the limits count processor time.
    std::cerr << shape.name << ": the runs of parse_pdf and the document import in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    ASSERT_EQ(parsed.size(), 1u) << "parse_pdf answered differently: " << *parsed.begin() << " / " << *parsed.rbegin();
    ASSERT_EQ(imported.size(), 1u) << "the document import answered differently: " << *imported.begin() << " / "
                                   << *imported.rbegin();
    if (shape.expect == Expect::page_memory_error) {
      EXPECT_EQ(*parsed.begin(), std::string("error: Failed to extract text from PDF: ") + kPageMemoryError);
      EXPECT_NE(imported.begin()->find(kPageMemoryError), std::string::npos) << *imported.begin();
    } else {
      EXPECT_EQ(*parsed.begin(), expected_texts(shape.expect));
      // The document import's OCR reads what the engines gave up (or finds nothing to read there),
      // its own way; the other pages are the engines'.
      if (shape.expect != Expect::page_given_up) {
        EXPECT_EQ(imported.begin()->rfind(expected_texts(shape.expect).substr(0, 17), 0), 0u) << *imported.begin();
      }
    }
  }

  // The folder import, into two libraries: each stores the files that read and records the others
  // as failed with the page's error, the same both times.
  for (const char* library : {"lab1", "lab2"}) {
    SCOPED_TRACE(library);
    auto run = s.call("import_pdf_directory_complete",
                      {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", library}},
                      900s);
    ASSERT_TRUE(run.ok) << run.error;
    std::map<std::string, int> stored;
    for (const auto& doc : run.value) stored[fs::path(doc["file_path"].get<std::string>()).stem().string()] =
        doc["total_pages"].get<int>();
    std::map<std::string, std::string> failed;
    const json failed_log = read_json(app_ / "libraries" / library / "failed_import_pdfs.json");
    for (const auto& e : failed_log["entries"])
      failed[fs::path(e["path"].get<std::string>()).stem().string()] = e["last_error"].get<std::string>();
    for (const Shape& shape : shapes()) {
      if (shape.expect == Expect::page_memory_error) {
        EXPECT_EQ(stored.count(shape.name), 0u) << shape.name << " was stored";
        EXPECT_EQ(failed[shape.name], kPageMemoryError) << shape.name;
      } else {
        EXPECT_EQ(stored[shape.name], expected_pages(shape.expect)) << shape.name;
        EXPECT_EQ(failed.count(shape.name), 0u) << shape.name << ": " << failed[shape.name];
      }
    }
  }
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A valid document of 100,000 one-letter pages costs its text, not its pages' bookkeeping: under a
// budget of 256 MiB (and the worker's fixed room) parse_pdf gives every page its letter, where the
// record each page left with the budget and the second engine's three readers, each keeping a
// record of every page it passed, made the worker need more.
TEST_F(PageAnswers, ALongDocumentOfShortPagesFitsTheBudgetItsTextNeeds) {
  constexpr std::uint32_t kPages = 100000;
  const fs::path path = folder_ / "letters.pdf";
  write_file(path, one_letter_pages_pdf(kPages));
  ServeOptions options{app_};
  options.env = {{"PAPYREL_PDF_MEMORY_BUDGET_MB", "256"}};
  ServeSession s(options);
  auto parsed = s.call("parse_pdf", {{"filePath", path.string()}}, 600s);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const json& pages = parsed.value[0];
  ASSERT_EQ(pages.size(), kPages);
  for (std::uint32_t k = 0; k < kPages; k += 997)
    EXPECT_EQ(pages[k]["text"], std::string(1, static_cast<char>('a' + k % 26))) << k;
  EXPECT_EQ(parsed.value[1]["total_pages"], kPages);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// The cover's OCR stands in for a first page whose text layer is missing or reads as junk, never
// for one that reads as words, however short: read as letters, the marks beside such a line (a grid
// of squares) would give the title junk.
TEST(CoverOcrTitle, IsAskedOnlyWhereTheTextLayerDoesNotReadAsWords) {
  if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json")) GTEST_SKIP() << "no tokenizer";
  embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
  testing::TempDir dir;
  RawPdf marks;
  const int font = marks.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  std::string content = "0 0 1 rg\n";
  for (int k = 0; k < 400; ++k) content += std::to_string(20 + k % 20 * 10) + " " + std::to_string(20 + k / 20 * 10) + " 8 8 re f\n";
  content += "0 g BT /F1 12 Tf 72 740 Td (Annotations page text) Tj ET\n";
  marks.add_page("/MediaBox[0 0 612 792]/Resources<</Font<</F1 " + ref(font) + ">>>>", content);
  const fs::path pdf = dir / "marks.pdf";
  write_file(pdf, marks.bytes());
  const metadata::CoverOcr never = [](const std::string&) -> Result<std::optional<std::vector<pdf::StructuredLine>>> {
    return std::optional<std::vector<pdf::StructuredLine>>{};
  };
  struct Case {
    const char* layer;
    bool ocr_asked;
  };
  for (const Case c : {Case{"Annotations page text", false}, Case{"", true},
                       Case{"Wkh udqgrp hiihfwv ri wkh olqhdu pla hg prgho", true}}) {
    const auto sources = metadata::gather_title_sources(pdf.string(), {c.layer}, "marks", never);
    EXPECT_EQ(static_cast<bool>(sources.cover_ocr_lines), c.ocr_asked) << c.layer;
  }
}

}  // namespace
}  // namespace papyrel::import
