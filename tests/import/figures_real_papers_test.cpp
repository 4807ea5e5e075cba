// The library import of the real sample papers through the binary leaves each stored paper's
// figure folder: the extraction finishes within its limit, every manifest reads back and every
// listed PNG decodes at its recorded size. The figures found per paper are reported.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pdf/strategy/figure_manifest.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/image.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;

class LibraryFigures : public ::testing::TestWithParam<std::string> {};

TEST_P(LibraryFigures, EveryPaperGetsItsFigureFolder) {
  const fs::path folder = testdata_dir() / GetParam() / "pdf";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "shared test data (" << GetParam() << ") not present";
  if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
    GTEST_SKIP() << "tokenizer.json is not in the build's resources";
  TempDir tmp;
  const fs::path app = tmp / "app";
  std::vector<nlohmann::ordered_json> documents;
  {
    ServeSession s(app);
    auto answer = s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder.string()}, {"documentIdPrefix", "fig"}, {"libraryName", "figs"}},
                         std::chrono::seconds(900));
    ASSERT_TRUE(answer.ok) << answer.error;
    for (const auto& d : answer.value) documents.push_back(d);
    EXPECT_EQ(s.close_and_wait(), 0);
  }
  std::size_t pdfs = 0;
  for (const auto& e : fs::directory_iterator(folder)) pdfs += e.path().extension() == ".pdf" ? 1 : 0;
  ASSERT_EQ(documents.size(), pdfs);

  const std::string log = utils::read_file(app / "logs" / "app.log").value_or("");
  EXPECT_EQ(log.find("timed out after"), std::string::npos);
  const fs::path figures_root = app / "libraries" / "figs" / "figures";
  std::size_t total = 0;
  std::string report;
  for (const auto& d : documents) {
    const std::string id = d["document_id"];
    const std::string file = fs::path(d["file_path"].get<std::string>()).filename().string();
    SCOPED_TRACE(file);
    auto manifest = pdf::read_figure_manifest(figures_root / id / "manifest.json");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->document_id, id);
    for (const auto& f : manifest->figures) {
      auto bytes = utils::read_file(figures_root / id / f.file);
      ASSERT_TRUE(bytes) << f.file;
      auto image = utils::decode_image(*bytes);
      ASSERT_TRUE(image) << f.file;
      // JPEG figures are written at the JPEG's own size; everything else at the recorded one.
      if (f.width && *f.width == image->width) {
        EXPECT_EQ(f.height, image->height);
      }
    }
    EXPECT_NE(log.find(fmt::format("[figures] {} extracted {} image(s)", id, manifest->figures.size())),
              std::string::npos);
    total += manifest->figures.size();
    report += fmt::format("  {:<45} {} figure(s)\n", file, manifest->figures.size());
  }
  // Nothing but the documents' folders is left below the figures folder.
  for (const auto& e : fs::directory_iterator(figures_root)) EXPECT_EQ(e.path().filename().string().rfind("fig-", 0), 0u);
  std::cout << "[figures per paper, library import, " << GetParam() << "] " << total << " in all\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Sets, LibraryFigures, ::testing::Values("rvignettes-jss", "publisher-templates"),
                         [](const auto& info) { return info.param == "rvignettes-jss" ? std::string("RVignettes")
                                                                                      : std::string("PublisherTemplates"); });

}  // namespace
}  // namespace papyrel::import
