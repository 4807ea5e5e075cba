// Tiny hostile PDFs through the three roads a PDF takes (parse_pdf, the document import and the
// folder import) under a small memory budget, in the real binary: each road answers within its
// time limit, the host's memory stays within the budget plus a small margin (the engines' memory is
// the workers'), no worker keeps a core busy a few seconds after the answers, and a real paper
// after the hostile one imports normally. Each kind is a small variant of a file that used to take
// gigabytes or never end.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/hostile_pdfs.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kBudgetMiB = 256;
// The host holds no engine memory: its own start-up, the store and the embedder fit in this.
constexpr std::size_t kHostMarginMiB = 128;

std::size_t status_kb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
  return 0;
}

// The process and every process below it (the host's PDF workers).
std::set<int> process_tree(int pid) {
  std::set<int> tree{pid};
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    const std::string tasks = "/proc/" + std::to_string(p) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + e->d_name + "/children");
      for (int child; children >> child;)
        if (tree.insert(child).second) todo.push_back(child);
    }
    ::closedir(dir);
  }
  return tree;
}

// Processor time (clock ticks) a process has used; 0 once it is gone.
long long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long total = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) total += std::stoll(field);
  return total;
}

// Processor time the host and its workers use over one second, in clock ticks.
long long busy_ticks_over_a_second(int host) {
  const auto before_tree = process_tree(host);
  std::map<int, long long> before;
  for (int p : before_tree) before[p] = cpu_ticks(p);
  std::this_thread::sleep_for(1s);
  long long used = 0;
  for (int p : process_tree(host)) used += cpu_ticks(p) - (before.count(p) ? before[p] : 0);
  return used;
}

struct HostileKind {
  const char* name;
  std::function<std::string()> make;
};

void PrintTo(const HostileKind& kind, std::ostream* os) { *os << kind.name; }

class HostilePdfs : public ServedImportTest, public ::testing::WithParamInterface<HostileKind> {};

TEST_P(HostilePdfs, EveryRoadAnswersWithinItsLimitAndTheHostStaysSmall) {
  const fs::path paper_source = testdata_dir() / "rvignettes-jss" / "pdf" / "AER__AER.pdf";
  if (!fs::exists(paper_source)) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  const HostileKind& kind = GetParam();
  const std::string bytes = kind.make();
  EXPECT_LT(bytes.size(), 1024u * 1024) << "the hostile file is not tiny";
  const fs::path hostile = folder_ / (std::string("a_") + kind.name + ".pdf");
  write_file(hostile, bytes);
  fs::copy_file(paper_source, folder_ / "z_paper.pdf");
  age_file(folder_ / "z_paper.pdf");

  ServeOptions options{app_};
  options.env = {{"PAPYREL_PDF_MEMORY_BUDGET_MB", std::to_string(kBudgetMiB)}};
  ServeSession s(options);
  auto timed = [&](const char* road, const std::string& cmd, const json& args, std::chrono::seconds limit) {
    const auto start = Clock::now();
    Answer answer = s.call(cmd, args, limit + 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cerr << kind.name << ", " << road << ": " << took.count() << " ms, "
              << (answer.ok ? std::string("ok") : answer.error).substr(0, 160) << "\n";
    EXPECT_LT(took, limit) << road;
    return answer;
  };

  // parse_pdf: the text worker's 120 s. An answer, whatever it says, then a real paper is read.
  timed("parse_pdf", "parse_pdf", {{"filePath", hostile.string()}}, 120s);
  auto paper = s.call("parse_pdf", {{"filePath", (folder_ / "z_paper.pdf").string()}});
  ASSERT_TRUE(paper.ok) << paper.error;
  EXPECT_GT(paper.value[0].size(), 5u);

  // The document import: its extraction's limit for a short file (120 s), and its figure steps.
  auto document = timed("document import", "read_pdf_text_for_document_import",
                        {{"path", hostile.string()}, {"documentId", "doc-hostile"}}, 240s);
  if (!document.ok) {
    EXPECT_FALSE(document.error.empty());
    // The host's own task never fails: what went wrong is the PDF's.
    EXPECT_EQ(document.error.find("PDF import task failed to run"), std::string::npos) << document.error;
  }

  // The folder import: the hostile PDF is imported or recorded as failed, the paper after it imports.
  auto imported = timed("folder import", "import_pdf_directory_complete",
                        {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}},
                        300s);
  ASSERT_TRUE(imported.ok) << imported.error;
  std::set<std::string> stored;
  for (const auto& doc : imported.value) stored.insert(doc["file_path"].get<std::string>());
  EXPECT_EQ(stored.count((folder_ / "z_paper.pdf").string()), 1u) << imported.value.dump().substr(0, 400);
  if (stored.count(hostile.string()) == 0) {
    const json failed = read_json(app_ / "libraries" / "lab" / "failed_import_pdfs.json");
    bool recorded = false;
    for (const auto& e : failed["entries"]) recorded = recorded || e["basename"] == hostile.filename().string();
    EXPECT_TRUE(recorded) << failed.dump();
  }

  const std::size_t peak_kb = status_kb(s.pid(), "VmHWM:");
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, (kBudgetMiB + kHostMarginMiB) * 1024) << "peak resident size of the host in KiB";
  std::this_thread::sleep_for(2s);
  const long long busy = busy_ticks_over_a_second(s.pid());
  EXPECT_LT(busy, ::sysconf(_SC_CLK_TCK) / 4) << "clock ticks used by the host and its workers in a quiet second";
  std::cerr << kind.name << ": host peak " << peak_kb / 1024 << " MiB, " << busy << " ticks in a quiet second, "
            << process_tree(s.pid()).size() - 1 << " worker(s) waiting\n";
  EXPECT_EQ(s.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SixKinds, HostilePdfs,
    ::testing::Values(
        // A JPEG 2000 header claiming 60000² pixels (848 bytes).
        HostileKind{"jpx_header", [] { return jpx_header_bomb_pdf(60000); }},
        // One drawn path of 3 million segments.
        HostileKind{"long_path", [] { return long_path_pdf(3000000); }},
        // Two million text shows that show nothing.
        HostileKind{"empty_shows", [] { return empty_shows_pdf(2000000); }},
        // Forms that each draw the next twice, 40 deep (no cycle): 2^40 drawings.
        HostileKind{"forms_fan_out", [] { return nested_forms_pdf(40, 2); }},
        // A page tree claiming a billion pages.
        HostileKind{"billion_pages", [] { return claimed_pages_pdf("1000000000"); }},
        // Images just inside the figure caps: 16384² zero bytes in Flate, a JPEG header saying 16384².
        HostileKind{"flate_image", [] { return flate_zero_image_pdf(16384); }},
        HostileKind{"jpeg_header", [] { return jpeg_header_bomb_pdf(16384); }}),
    [](const ::testing::TestParamInfo<HostileKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace papyrel::import
