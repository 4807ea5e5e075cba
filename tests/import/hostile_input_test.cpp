// Hostile input through the real binary: request lines that used to end the host while an import
// ran, and text-bomb PDFs that used to take the machine's memory.
#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/eventually.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The highest resident size the process has had, in KiB.
std::size_t peak_resident_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

class HostileInput : public ServedImportTest {};

// Every hostile line gets its "invalid request" answer, a good request after each is answered, the
// import started first finishes with all its PDFs, and the host exits 0 at the end of its input.
// The papers' titles are read from their text (no cover OCR), so the import's length is the work
// of its many papers, some twenty times that of the hostile lines on an idle machine as on a busy
// one.
TEST_F(HostileInput, ServeAnswersEveryLineWhileAnImportRuns) {
  constexpr int kPapers = 500;
  for (int i = 0; i < kPapers; ++i) {
    const std::string title = "Hostile Input Paper " + std::to_string(100 + i);
    write_file(folder_ / ("p" + std::to_string(i) + ".pdf"), make_text_pdf({paper_page(title), paper_page(title + " again")}));
  }
  struct Case {
    const char* what;
    std::string line;
    const char* reason;
  };
  const auto nested = [](std::size_t levels) {
    return R"({"id":50,"cmd":"greet","args":{"name":"x","deep":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  const std::vector<Case> cases = {
      {"1e400 as id", R"({"id":1e400,"cmd":"greet","args":{"name":"x"}})", "number overflow parsing '1e400'"},
      {"1e400 as topK", R"({"id":51,"cmd":"semantic_search","args":{"query":"x","topK":1e400}})",
       "number overflow parsing '1e400'"},
      {"1e999 as a string argument", R"({"id":52,"cmd":"greet","args":{"name":1e999}})", "number overflow"},
      {"a 5000-digit integer",
       R"({"id":53,"cmd":"semantic_search","args":{"query":"x","topK":)" + std::string(5000, '7') + "}}",
       "number overflow"},
      {"100,000 levels of nesting", nested(100000), "nesting deeper than 512 levels"},
      {"1,000,000 levels of nesting", nested(1000000), "nesting deeper than 512 levels"},
      {"a 100 MB line", R"({"id":54,"cmd":"greet","args":{"name":")" + std::string(100 * kMiB, 'n') + "\"}}",
       "line too long"},
      {"invalid UTF-8", "{\"id\":55,\"cmd\":\"greet\",\"args\":{\"name\":\"\xc3\x28\"}}", "ill-formed UTF-8"},
      {"a NUL byte", bytes_of("{\"id\":56,\"cmd\":\"greet\",\"args\":{\"name\":\"a\0b\"}}"), "NUL byte"},
  };

  ServeSession s(app_);
  const int import = s.send("import_pdf_directory_complete",
                            {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}});
  std::vector<int> greetings;
  for (const auto& c : cases) {
    s.send_raw(c.line);
    greetings.push_back(s.send("greet", {{"name", c.what}}));
  }
  // A number a double holds but the argument's type does not is the command layer's to answer.
  s.send_raw(R"({"id":60,"cmd":"semantic_search","args":{"query":"x","topK":1e300}})");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto greeted = s.wait_answer(greetings[k], kEventLimit);
    EXPECT_TRUE(greeted.ok) << cases[k].what << ": " << greeted.error;
  }
  EXPECT_EQ(s.wait_answer(60, kEventLimit).error,
            "invalid args `topK` for command `semantic_search`: invalid type: floating point `1e+300`, expected u64");
  // The import's time grows with the machine's load: it is waited for as long as it makes progress.
  auto imported = s.wait_answer_while_progressing(import);
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value.size(), static_cast<std::size_t>(kPapers));

  // The invalid answers come in the order of the lines, each before the greeting sent after it.
  std::vector<std::string> reasons;
  std::size_t import_answer = 0, last_invalid = 0, position = 0;
  for (const auto& line : s.lines()) {
    ++position;
    if (line.contains("id") && line["id"].is_null()) {
      reasons.push_back(line["err"].get<std::string>());
      last_invalid = position;
    } else if (line.contains("id") && line["id"] == import && (line.contains("ok") || line.contains("err"))) {
      import_answer = position;
    }
  }
  ASSERT_EQ(reasons.size(), cases.size()) << json(reasons).dump(1).substr(0, 2000);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(reasons[k].rfind("invalid request: ", 0), 0u) << cases[k].what;
    EXPECT_NE(reasons[k].find(cases[k].reason), std::string::npos) << cases[k].what << ": " << reasons[k];
  }
  EXPECT_EQ(reasons[6], "invalid request: line too long");
  EXPECT_GT(import_answer, last_invalid) << "the import should still have been running";
  EXPECT_EQ(s.close_and_wait(), 0);
}

// One-page PDFs whose content inflates to 10, 50 and 250 MB of text operators end with the memory
// error, through parse_pdf and through a folder import, while the host stays within its budget plus
// 300 MB; the real paper that follows them in the folder imports normally.
TEST_F(HostileInput, TextBombsEndWithTheMemoryErrorWithinTheBudget) {
  const fs::path paper_source = testdata_dir() / "rvignettes-jss" / "pdf" / "TSP__TSP.pdf";
  if (!fs::exists(paper_source)) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  constexpr std::size_t kBudgetMiB = 512;
  const std::map<std::string, std::size_t> bombs = {
      {"a_bomb10.pdf", 10 * kMiB}, {"b_bomb50.pdf", 50 * kMiB}, {"c_bomb250.pdf", 250 * kMiB}};
  for (const auto& [name, bytes] : bombs) write_file(folder_ / name, text_bomb_pdf(bytes, true));
  fs::copy_file(paper_source, folder_ / "z_paper.pdf");
  age_file(folder_ / "z_paper.pdf");

  ServeOptions options{app_};
  options.env = {{"PAPYREL_PDF_MEMORY_BUDGET_MB", std::to_string(kBudgetMiB)}};
  ServeSession s(options);
  for (const auto& [name, bytes] : bombs) {
    auto parsed = s.call("parse_pdf", {{"filePath", (folder_ / name).string()}}, 300s);
    EXPECT_FALSE(parsed.ok) << name;
    EXPECT_EQ(parsed.error, "Failed to extract text from PDF: PDF page 1 needs more memory than allowed") << name;
  }
  auto imported = s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}},
                         600s);
  ASSERT_TRUE(imported.ok) << imported.error;
  ASSERT_EQ(imported.value.size(), 1u) << imported.value.dump().substr(0, 500);
  EXPECT_EQ(imported.value[0]["file_path"], (folder_ / "z_paper.pdf").string());
  EXPECT_GT(imported.value[0]["total_pages"].get<int>(), 10);

  const std::size_t peak_kb = peak_resident_kb(s.pid());
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, (kBudgetMiB + 300) * 1024) << "peak resident size in KiB";
  std::cerr << "peak resident size of the host: " << peak_kb / 1024 << " MiB (budget " << kBudgetMiB << " MiB)\n";

  std::map<std::string, std::string> failed;
  const json failed_log = read_json(app_ / "libraries" / "lab" / "failed_import_pdfs.json");
  for (const auto& e : failed_log["entries"])
    failed[e["path"].get<std::string>()] = e["last_error"].get<std::string>();
  ASSERT_EQ(failed.size(), bombs.size()) << read_text(app_ / "logs" / "app.log");
  for (const auto& [name, bytes] : bombs) EXPECT_EQ(failed[name], "PDF page 1 needs more memory than allowed") << name;
  const std::string log = read_text(app_ / "logs" / "app.log");
  EXPECT_NE(log.find("ERROR extracting text from PDF 3/4: c_bomb250.pdf - PDF page 1 needs more memory than allowed"),
            std::string::npos);
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::import
