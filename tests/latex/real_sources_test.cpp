// The sanitizer and the import repair on real LaTeX: the vignette sources of the sample data.
// Sanitising its own output changes nothing, and the repair loses no environment pair and no
// command (beyond the pdfTeX set-up lines it removes by design).
#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "commands/latex/preview_fix/preview_preamble.h"
#include "commands/latex/preview_fix/preview_source.h"
#include "commands/latex/sanitize/sanitizer.h"
#include "support/temp_dir.h"

namespace papyrel::commands::latex {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sample_sources() {
  std::vector<fs::path> files;
  const fs::path dir = testing::testdata_dir() / "rvignettes-jss" / "src";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::map<std::string, int> count_matches(const std::string& text, const std::regex& re) {
  std::map<std::string, int> counts;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) ++counts[(*it)[1].str()];
  return counts;
}

const std::regex kCommand(R"(\\([A-Za-z@]+))");
const std::regex kBegin(R"(\\begin\{([^}]*)\})");
const std::regex kEnd(R"(\\end\{([^}]*)\})");

class RealSources : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = sample_sources();
    if (files_.empty()) GTEST_SKIP() << "sample sources not found under " << testing::testdata_dir();
  }
  std::vector<fs::path> files_;
};

TEST_F(RealSources, SanitizingIsIdempotentOnItsOwnOutput) {
  for (const auto& file : files_) {
    SCOPED_TRACE(file.filename().string());
    const std::string once = sanitize_latex(testing::read_text(file));
    EXPECT_EQ(sanitize_latex(once), once);
    const std::string repaired = repair_imported_latex(testing::read_text(file));
    EXPECT_EQ(repair_imported_latex(repaired), repaired);
  }
}

TEST_F(RealSources, RepairKeepsEveryEnvironmentPairAndCommand) {
  for (const auto& file : files_) {
    SCOPED_TRACE(file.filename().string());
    const std::string source = testing::read_text(file);
    const std::string repaired = repair_imported_latex(source);
    EXPECT_EQ(count_matches(repaired, kBegin), count_matches(source, kBegin));
    EXPECT_EQ(count_matches(repaired, kEnd), count_matches(source, kEnd));

    const auto before = count_matches(strip_pdftex_lines(source), kCommand);
    const auto after = count_matches(repaired, kCommand);
    const auto original = count_matches(source, kCommand);
    for (const auto& [name, count] : original) {
      const auto it = after.find(name);
      const int now = it == after.end() ? 0 : it->second;
      EXPECT_GT(now, 0) << "\\" << name << " lost";
      const auto kept = before.find(name);
      if (kept != before.end()) {
        EXPECT_GE(now, kept->second) << "\\" << name << " occurrences lost";
      }
    }
  }
}

}  // namespace
}  // namespace papyrel::commands::latex
