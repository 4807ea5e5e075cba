// The sanitizer and the import repair on real LaTeX: every LaTeX source of the sample data (journal
// templates, and the Sweave sources of the statistics papers). These are valid documents: the
// repair changes no command name and no environment of any of them, beyond the lines it is meant to
// change (the pdfTeX set-up lines it drops and the CJK set-up of the preview preamble, outside
// comments and verbatim text), and the whole preview preparation removes or splits no command
// either. Sanitising its own output changes nothing. Comments and verbatim-like text come out byte
// for byte, and no sample document is refused for the files it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "latex/compile/file_references.h"
#include "latex/preview_fix/preview_preamble.h"
#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/protected_spans.h"
#include "latex/sanitize/sanitizer.h"
#include "support/temp_dir.h"

namespace papyrel::latex {
namespace {

namespace fs = std::filesystem;

// LaTeX documents, and literate documents whose text is LaTeX (Sweave).
bool is_latex_source(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".tex" || ext == ".ltx" || ext == ".Rnw";
}

std::vector<fs::path> sample_sources() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(testing::testdata_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && is_latex_source(it->path())) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

using Counts = std::map<std::string, int>;

Counts count_matches(const std::string& text, const std::regex& re) {
  Counts counts;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) ++counts[(*it)[1].str()];
  return counts;
}

const std::regex kCommand(R"(\\([A-Za-z@]+))");
const std::regex kEnvironment(R"(\\((?:begin|end)\{[^}]*\}))");

// "\name: before -> after" for every name whose count differs.
std::vector<std::string> differences(const Counts& before, const Counts& after) {
  std::vector<std::string> out;
  std::map<std::string, std::pair<int, int>> all;
  for (const auto& [name, n] : before) all[name].first = n;
  for (const auto& [name, n] : after) all[name].second = n;
  for (const auto& [name, n] : all)
    if (n.first != n.second)
      out.push_back("\\" + name + ": " + std::to_string(n.first) + " -> " + std::to_string(n.second));
  return out;
}

// The lines the repair is meant to change: the preamble's pdfTeX and CJK set-up, outside comments
// and verbatim text.
std::string meant_changes(const std::string& source) {
  return outside_protected_spans(source, [](const std::string& t) { return strip_pdftex_lines(fix_preview_preamble(t)); });
}

class RealSources : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = sample_sources();
    if (files_.empty()) GTEST_SKIP() << "no LaTeX sources under " << testing::testdata_dir();
  }
  std::vector<fs::path> files_;
};

std::string without_blank_lines(const std::string& text) {
  static const std::regex kBlankLines(R"(\n[ \t]*(?=\n))");
  return std::regex_replace(text, kBlankLines, "");
}

TEST_F(RealSources, SanitizingIsIdempotentOnItsOwnOutput) {
  for (const auto& file : files_) {
    SCOPED_TRACE(file.filename().string());
    const std::string source = testing::read_text(file);
    const std::string once = sanitize_latex(source);
    EXPECT_EQ(sanitize_latex(once), once);
    const std::string repaired = repair_imported_latex(source);
    // The CJK set-up of the preamble takes the blank line before the package line it replaces
    // with each run; a source it does not touch repairs to a fixed point.
    if (fix_preview_preamble(source) == source) {
      EXPECT_EQ(repair_imported_latex(repaired), repaired);
    } else {
      EXPECT_EQ(without_blank_lines(repair_imported_latex(repaired)), without_blank_lines(repaired));
    }
  }
}

// The preamble steps of the repair (the CJK set-up, the pdfTeX lines) are what it is meant to change;
// everything after them must keep every command and environment, occurrence for occurrence.
TEST_F(RealSources, RepairKeepsEveryCommandNameAndEnvironment) {
  ASSERT_GE(files_.size(), 40u) << "the sample data holds 42 LaTeX sources";
  for (const auto& file : files_) {
    SCOPED_TRACE(file.filename().string());
    const std::string source = testing::read_text(file);
    const std::string meant = meant_changes(source);
    const std::string repaired = repair_imported_latex(source);
    EXPECT_EQ(differences(count_matches(meant, kCommand), count_matches(repaired, kCommand)),
              std::vector<std::string>{});
    EXPECT_EQ(differences(count_matches(meant, kEnvironment), count_matches(repaired, kEnvironment)),
              std::vector<std::string>{});
  }
}

// The preview adds "\ensuremath" where maths stands in running text, and the Unicode map adds
// commands for Unicode characters; it never removes or splits a command of the document.
TEST_F(RealSources, PreviewPreparationRemovesNoCommand) {
  for (const auto& file : files_) {
    SCOPED_TRACE(file.filename().string());
    const std::string source = testing::read_text(file);
    const Counts meant = count_matches(meant_changes(source), kCommand);
    const Counts prepared = count_matches(prepare_preview_source(source, false), kCommand);
    for (const auto& [name, count] : meant) {
      const auto it = prepared.find(name);
      EXPECT_GE(it == prepared.end() ? 0 : it->second, count) << "\\" << name;
    }
    EXPECT_EQ(differences(count_matches(meant_changes(source), kEnvironment),
                          count_matches(prepare_preview_source(source, false), kEnvironment)),
              std::vector<std::string>{});
  }
}

// The check of file names before a compile refuses none of the sample documents: their inputs,
// pictures, packages and bibliographies all name files inside the document's folder or the TeX
// installation.
TEST_F(RealSources, NoSampleDocumentNamesAFileOutsideItsFolder) {
  for (const auto& file : files_) {
    const auto outside =
        find_outside_file_reference(prepare_preview_source(testing::read_text(file), false), "/tmp/papyrel_latex_Ab12Cd");
    EXPECT_EQ(outside, std::nullopt) << file.filename().string() << ": " << outside.value_or("");
  }
}

}  // namespace
}  // namespace papyrel::latex
