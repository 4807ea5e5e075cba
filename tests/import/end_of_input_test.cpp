// The end of the host's input while PDF work runs: the work is stopped, not finished, and the host
// exits with no worker left, as a front end that closes expects.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/hostile_pdfs.h"
#include "support/process_groups.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class EndOfInput : public ServedImportTest {};

// A folder import is inside its first PDF (whose page keeps the native engine busy for its whole
// page limit) when the input ends: the PDF's worker is ended, the import answers "Import cancelled"
// (also when that PDF is its last, where the run has no next PDF to stop before), nothing is stored
// or recorded as failed, every PDF stays pending for the next import, and the host exits 0 with its
// workers gone.
TEST_F(EndOfInput, StopsTheImportAndItsWorkerAndLeavesThePdfsPending) {
  for (const int papers : {5, 0}) {
    SCOPED_TRACE(std::to_string(papers) + " PDFs after the slow one");
    const fs::path folder = folder_ / ("with_" + std::to_string(papers));
    const std::string library = "lab" + std::to_string(papers);
    fs::create_directories(folder);
    write_file(folder / "a_slow.pdf", type3_glyph_bomb_pdf(1000000, 2000));
    for (int i = 0; i < papers; ++i) {
      write_file(folder / ("p" + std::to_string(i) + ".pdf"),
                 make_text_pdf({paper_page("End Of Input Paper " + std::to_string(i))}));
    }

    std::set<int> workers;
    int exit_code = -1;
    {
      ServeSession s(app_);
      const int import = s.send("import_pdf_directory_complete",
                                {{"directoryPath", folder.string()}, {"documentIdPrefix", "doc"}, {"libraryName", library}});
      // Waits for the worker that reads the first PDF (a bounded wait: it fails the test only if the
      // worker never comes).
      for (int k = 0; k < 6000 && workers.empty(); ++k) {
        for (int pid : process_tree(s.pid()))
          if (process_name(pid) == "pdf-text-extrac") workers.insert(pid);
        if (workers.empty()) std::this_thread::sleep_for(20ms);
      }
      ASSERT_FALSE(workers.empty()) << "no PDF worker ever ran";
      for (int pid : process_tree(s.pid()))
        if (pid != s.pid()) workers.insert(pid);
      exit_code = s.close_and_wait();
      const Answer answer = s.wait_answer(import, 1s);
      EXPECT_FALSE(answer.ok) << answer.value.dump().substr(0, 300);
      EXPECT_EQ(answer.error, "Import cancelled");
    }
    EXPECT_EQ(exit_code, 0);
    for (int pid : workers) EXPECT_FALSE(process_runs(pid)) << "worker " << pid << " is left";

    ServeSession next(app_);
    auto stats = next.call("get_library_pending_pdf_stats", {{"libraryName", library}});
    ASSERT_TRUE(stats.ok) << stats.error;
    EXPECT_EQ(stats.value["pending_count"], papers + 1) << stats.value.dump();
    auto failed = next.call("get_library_failed_import_pdfs", {{"libraryName", library}});
    ASSERT_TRUE(failed.ok) << failed.error;
    EXPECT_EQ(failed.value, json::array()) << failed.value.dump();
    EXPECT_EQ(next.close_and_wait(), 0);
  }
}

}  // namespace
}  // namespace papyrel::import
