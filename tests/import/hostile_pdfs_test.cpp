// Small hostile PDFs through the three roads a PDF takes (parse_pdf, the document import and the
// folder import) under a small memory budget, in the real binary: each road answers, with the
// answer its kind calls for where there is one (a page's text kept although its drawing is
// endless, a file cut short refused, the pages a lying page tree holds); the host and its workers
// together stay within the budget plus a fixed margin, sampled all along; no worker keeps a core
// busy after the answers; and a real paper after the hostile one imports normally. Each kind is a
// small variant of a file that used to take gigabytes, never end, or read as an empty document.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "support/process_groups.h"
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
// What the host and its workers together may hold beyond the budget, on any machine.
constexpr std::size_t kTreeMarginMiB = 300;
// Processor time each engine may spend on one page (milliseconds).
constexpr int kPageWorkMs = 200;

std::size_t status_kb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
  return 0;
}

// Resident memory of a process in KiB (0 once it is gone).
std::size_t resident_kb(int pid) { return status_kb(pid, "VmRSS:"); }

// Samples the resident memory of a process and everything below it, as often as it can, until it
// is destroyed; `peak_kb` is the largest sum seen.
class TreeMemorySampler {
 public:
  explicit TreeMemorySampler(int root) : thread_([this, root] {
    while (!stop_.load()) {
      std::size_t sum = 0;
      for (int p : process_tree(root)) sum += resident_kb(p);
      peak_ = std::max(peak_.load(), sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  ~TreeMemorySampler() {
    stop_ = true;
    thread_.join();
  }
  std::size_t peak_kb() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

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

// What a road answered for the hostile file, checked against its kind.
enum class Expect {
  any,           // any answer: the point is that one comes, within the limits
  line_kept,     // every road reads the page's ordinary line
  no_document,   // both engines refuse the file; a folder import records it as failed
  listed_pages,  // every page of the list is read
};

struct HostileKind {
  const char* name;
  std::function<std::string()> make;
  Expect expect = Expect::any;
  // Bytes of zeros appended to the file as a hole (a sparse file: no disk taken).
  std::uint64_t trailing_hole = 0;
  // Further environment of the host for this kind.
  std::vector<std::pair<std::string, std::string>> env = {};
};

void PrintTo(const HostileKind& kind, std::ostream* os) { *os << kind.name; }

class HostilePdfs : public ServedImportTest, public ::testing::WithParamInterface<HostileKind> {};

constexpr const char* kHostileLine = "A hostile page with one line of text.";

TEST_P(HostilePdfs, EveryRoadAnswersWithinItsLimitAndTheHostStaysSmall) {
  const fs::path paper_source = testdata_dir() / "rvignettes-jss" / "pdf" / "AER__AER.pdf";
  if (!fs::exists(paper_source)) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  const HostileKind& kind = GetParam();
  const std::string bytes = kind.make();
  EXPECT_LT(bytes.size(), 4u * 1024 * 1024) << "the hostile file is not small";
  const fs::path hostile = folder_ / (std::string("a_") + kind.name + ".pdf");
  write_file(hostile, bytes);
  if (kind.trailing_hole != 0) fs::resize_file(hostile, bytes.size() + kind.trailing_hole);
  fs::copy_file(paper_source, folder_ / "z_paper.pdf");
  age_file(folder_ / "z_paper.pdf");

  ServeOptions options{app_};
  // A small limit on each page's work: a page that keeps an engine busy is given up in a fraction
  // of a second here, as it is after 5 s by default.
  options.env = {{"PAPYREL_PDF_MEMORY_BUDGET_MB", std::to_string(kBudgetMiB)},
                 {"PAPYREL_PDF_PAGE_TEXT_MS", std::to_string(kPageWorkMs)}};
  options.env.insert(options.env.end(), kind.env.begin(), kind.env.end());
  ServeSession s(options);
  TreeMemorySampler sampler(s.pid());
  // How long each road took is printed, not judged: limits count the workers' processor time, so
  // a busy machine only makes the answers later.
  auto road = [&](const char* name, const std::string& cmd, const json& args) {
    const auto start = Clock::now();
    Answer answer = s.call(cmd, args, std::chrono::seconds(1800));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cerr << kind.name << ", " << name << ": " << took.count() << " ms, "
              << (answer.ok ? std::string("ok") : answer.error).substr(0, 160) << "\n";
    return answer;
  };

  // parse_pdf: the text worker. An answer, as the kind calls for, then a real paper is read.
  auto parsed = road("parse_pdf", "parse_pdf", {{"filePath", hostile.string()}});
  switch (kind.expect) {
    case Expect::line_kept:
      ASSERT_TRUE(parsed.ok) << parsed.error;
      EXPECT_NE(parsed.value[0][0]["text"].get<std::string>().find(kHostileLine), std::string::npos)
          << parsed.value[0][0]["text"];
      break;
    case Expect::no_document:
      // Both engines refuse it (how they word it depends on where the file was cut).
      ASSERT_FALSE(parsed.ok);
      EXPECT_EQ(parsed.error.rfind("Failed to extract text from PDF: pdfium: ", 0), 0u) << parsed.error;
      break;
    case Expect::listed_pages: {
      ASSERT_TRUE(parsed.ok) << parsed.error;
      const auto& pages = parsed.value[0];
      ASSERT_GT(pages.size(), 1u);
      EXPECT_EQ(parsed.value[1]["total_pages"].get<std::size_t>(), pages.size());
      for (std::size_t k = 0; k < pages.size(); k += pages.size() / 7)
        EXPECT_EQ(pages[k]["text"], "Page " + std::to_string(k + 1) + " of the list.") << k;
      EXPECT_EQ(pages.back()["text"], "Page " + std::to_string(pages.size()) + " of the list.");
      break;
    }
    case Expect::any:
      break;
  }
  auto paper = s.call("parse_pdf", {{"filePath", (folder_ / "z_paper.pdf").string()}});
  ASSERT_TRUE(paper.ok) << paper.error;
  EXPECT_GT(paper.value[0].size(), 5u);

  // The document import: its extraction (with layout and OCR), and its figure steps.
  auto document = road("document import", "read_pdf_text_for_document_import",
                       {{"path", hostile.string()}, {"documentId", "doc-hostile"}});
  if (!document.ok) {
    EXPECT_FALSE(document.error.empty());
    // The host's own task never fails: what went wrong is the PDF's.
    EXPECT_EQ(document.error.find("PDF import task failed to run"), std::string::npos) << document.error;
  }
  if (kind.expect == Expect::line_kept) {
    ASSERT_TRUE(document.ok) << document.error;
    EXPECT_NE(document.value["structuredPages"][0]["text"].get<std::string>().find(kHostileLine), std::string::npos)
        << document.value["structuredPages"][0]["text"];
  }

  // The folder import: the hostile PDF is imported or recorded as failed, the paper after it imports.
  auto imported = road("folder import", "import_pdf_directory_complete",
                       {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}});
  ASSERT_TRUE(imported.ok) << imported.error;
  std::set<std::string> stored;
  for (const auto& doc : imported.value) stored.insert(doc["file_path"].get<std::string>());
  EXPECT_EQ(stored.count((folder_ / "z_paper.pdf").string()), 1u) << imported.value.dump().substr(0, 400);
  const bool hostile_stored = stored.count(hostile.string()) != 0;
  if (kind.expect == Expect::line_kept || kind.expect == Expect::listed_pages) {
    EXPECT_TRUE(hostile_stored);
  }
  if (kind.expect == Expect::no_document) {
    EXPECT_FALSE(hostile_stored);
  }
  if (!hostile_stored) {
    const json failed = read_json(app_ / "libraries" / "lab" / "failed_import_pdfs.json");
    bool recorded = false;
    for (const auto& e : failed["entries"]) recorded = recorded || e["basename"] == hostile.filename().string();
    EXPECT_TRUE(recorded) << failed.dump();
  }

  const std::size_t host_peak_kb = status_kb(s.pid(), "VmHWM:");
  EXPECT_GT(host_peak_kb, 0u);
  EXPECT_LT(host_peak_kb, (kBudgetMiB + kHostMarginMiB) * 1024) << "peak resident size of the host in KiB";
  EXPECT_LT(sampler.peak_kb(), (kBudgetMiB + kTreeMarginMiB) * 1024)
      << "peak resident size of the host and its workers together in KiB";
  // A worker left with work it cannot stop ends after its job; the others wait without working.
  const long long busy = busy_ticks_over_a_second(s.pid());
  EXPECT_LT(busy, ::sysconf(_SC_CLK_TCK) / 4) << "clock ticks used by the host and its workers in a quiet second";
  std::cerr << kind.name << ": host peak " << host_peak_kb / 1024 << " MiB, host and workers " << sampler.peak_kb() / 1024
            << " MiB, " << busy << " ticks in a quiet second, " << process_tree(s.pid()).size() - 1
            << " worker(s) waiting\n";
  EXPECT_EQ(s.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostilePdfs,
    ::testing::Values(
        // A JPEG 2000 header claiming 60000² pixels (848 bytes).
        HostileKind{"jpx_header", [] { return jpx_header_bomb_pdf(60000); }},
        // One drawn path of 3 million segments.
        HostileKind{"long_path", [] { return long_path_pdf(3000000); }},
        // Two million text shows that show nothing.
        HostileKind{"empty_shows", [] { return empty_shows_pdf(2000000); }},
        // Forms that each draw the next twice, 40 deep (no cycle): 2^40 drawings.
        HostileKind{"forms_fan_out", [] { return nested_forms_pdf(40, 2); }},
        // A page tree claiming a billion pages that holds one: that page is read.
        HostileKind{"billion_pages", [] { return claimed_pages_pdf("1000000000"); }, Expect::any},
        // Images just inside the figure caps: 16384² zero bytes in Flate, a JPEG header saying 16384².
        HostileKind{"flate_image", [] { return flate_zero_image_pdf(16384); }},
        HostileKind{"jpeg_header", [] { return jpeg_header_bomb_pdf(16384); }},
        // A million graphics states saved one inside the other.
        HostileKind{"nested_saves", [] { return nested_saves_pdf(1000000); }},
        // A colour profile that inflates to a gigabyte.
        HostileKind{"icc_profile", [] { return icc_profile_bomb_pdf(std::uint64_t{1} << 30); }},
        // A mesh shading of ten million patches: the text does not pay for it.
        HostileKind{"mesh_shading", [] { return mesh_shading_pdf(10000000); }, Expect::line_kept},
        // A glyph program of a million drawing operators shown 2,000 times: the page's line is kept.
        HostileKind{"type3_glyphs", [] { return type3_glyph_bomb_pdf(1000000, 2000); }, Expect::line_kept},
        // A valid PDF followed by a gigabyte of zeros: the file is read in pieces, its page kept.
        HostileKind{"trailing_gigabyte", [] { return page_list_pdf(1); }, Expect::any, std::uint64_t{1} << 30},
        // The first 400 bytes of a PDF: no cross-reference table, no page.
        HostileKind{"cut_short", [] { return page_list_pdf(40).substr(0, 400); }, Expect::no_document},
        // Pages in one flat list, all read (thousands of them are timed in bench_pdf_extract; the
        // document import lays out every page, which takes long enough for a few hundred). Its OCR,
        // which would read each page's one short line again, is switched off: the list is tested.
        HostileKind{"flat_page_list", [] { return page_list_pdf(200); }, Expect::listed_pages, 0,
                    {{"PAPYREL_PDF_OCR", "off"}}}),
    [](const ::testing::TestParamInfo<HostileKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace papyrel::import
