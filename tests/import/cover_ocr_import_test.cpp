// Titles from cover OCR through the real binary: a paper whose text layer decodes to junk glyphs,
// and a scanned copy (image only, no text layer) of a real paper's first page, each imported into a
// library and listed with the title read from the cover's title band.
#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "support/scanned_pdf.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lower-cased alphanumeric words.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

class CoverOcrImport : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path resources(PAPYREL_RESOURCES_DIR);
    if (!fs::exists(resources / "tokenizer.json"))
      GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
    if (!fs::exists(resources / "ocr" / "en_dict.txt")) GTEST_SKIP() << "OCR models are not in the build's resources";
    fs::create_directories(folder_);
  }
  fs::path paper(const std::string& stem) { return testdata_dir() / "rvignettes-jss" / "pdf" / (stem + ".pdf"); }
  // Imports the folder and returns the one document's title.
  std::string import_title() {
    ServeSession s(tmp_ / "app");
    auto answer = s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder_.string()}, {"documentIdPrefix", "scan"}, {"libraryName", "lab"}},
                         600s);
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.size(), 1u) << answer.value.dump();
    if (!answer.ok || answer.value.size() != 1) return "";
    auto docs = s.call("get_library_documents", {{"libraryName", "lab"}});
    EXPECT_TRUE(docs.ok) << docs.error;
    EXPECT_EQ(docs.value.size(), 1u);
    if (docs.ok && docs.value.size() == 1) {
      EXPECT_EQ(docs.value[0]["title"], answer.value[0]["title"]);
    }
    EXPECT_EQ(s.close_and_wait(), 0);
    return answer.value[0]["title"].get<std::string>();
  }
  TempDir tmp_;
  fs::path folder_ = tmp_ / "papers";
};

TEST_F(CoverOcrImport, GarbledTextLayerPaperGetsItsTitleFromTheCover) {
  const fs::path source = paper("lme4__PLSvGLS");
  if (!fs::exists(source)) GTEST_SKIP() << "sample paper absent: " << source;
  fs::copy_file(source, folder_ / "lme4__PLSvGLS.pdf");
  age_file(folder_ / "lme4__PLSvGLS.pdf");
  const std::string title = import_title();
  // The cover's title lines, as far as the title chooser takes them: the true title's words from
  // its start (no file-name fallback, no junk glyphs).
  const auto truth = words_of("Penalized least squares versus generalized least squares representations of linear "
                              "mixed models");
  const auto got = words_of(title);
  ASSERT_GE(got.size(), 5u) << title;
  ASSERT_LE(got.size(), truth.size()) << title;
  EXPECT_TRUE(std::equal(got.begin(), got.end(), truth.begin())) << title;
}

TEST_F(CoverOcrImport, ScannedPaperWithoutTextLayerGetsItsTitleFromTheCover) {
  // A cover whose title band holds few lines, so that its OCR stays well within the import's 25 s
  // even on a busy machine.
  const fs::path source = paper("clue__clue");
  if (!fs::exists(source)) GTEST_SKIP() << "sample paper absent: " << source;
  write_pdf(folder_ / "scanned.pdf", scanned_copy(source.string(), {1, 2}, 1700));
  age_file(folder_ / "scanned.pdf");
  EXPECT_EQ(import_title(), "A CLUE for CLUster Ensembles");
}

}  // namespace
}  // namespace papyrel::import
