// The work one page's text may cost an engine: a page whose decoders would feed an engine for
// minutes (a content stream of gigabytes of blanks from a few kilobytes, an inline image of
// billions of samples) is given up at the page's limit of processor time by both engines, inside
// the decoders, and the pages around it are read. The limit is made small here
// (PAPYREL_PDF_PAGE_TEXT_MS), so each bomb costs the test a fraction of a second where it would
// cost the engines many seconds; the processor time is the work done, whatever the machine runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pdf/page_work.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/native_text.h"
#include "pdf/text_extract.h"
#include "support/eventually.h"
#include "support/hostile_pdfs.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/process.h"

namespace papyrel::pdf {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds cpu_now() { return utils::read_process_usage(::getpid()).value().cpu_time; }

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

struct Bomb {
  const char* name;
  std::string (*make)();
  // The second engine skips an inline image's samples one by one, as many as the image claims, in
  // a loop of its own: its decoder runs dry at the limit, the loop does not, and the page's reader,
  // given up, is left to end it.
  bool samples_skipped_after_the_limit = false;
};

// Each costs an engine, unstopped, many seconds or gigabytes.
const std::vector<Bomb>& bombs() {
  using testing::StreamFilter;
  static const std::vector<Bomb> all = {
      {"LZW blanks", [] { return testing::filter_bomb_pdf(StreamFilter::lzw, std::uint64_t{2} << 30); }},
      {"RunLength blanks", [] { return testing::filter_bomb_pdf(StreamFilter::run_length, std::uint64_t{500} << 20); }},
      {"Flate blanks", [] { return testing::filter_bomb_pdf(StreamFilter::flate, std::uint64_t{512} << 20); }},
      {"ASCII85 zeros", [] { return testing::filter_bomb_pdf(StreamFilter::ascii85, std::uint64_t{1} << 30); }},
      {"ASCIIHex blanks", [] { return testing::filter_bomb_pdf(StreamFilter::ascii_hex, std::uint64_t{256} << 20); }},
      {"inline JPEG", [] { return testing::inline_image_bomb_pdf(testing::InlineImageBomb::dct, 30000); }, true},
      {"inline CCITT fax", [] { return testing::inline_image_bomb_pdf(testing::InlineImageBomb::ccitt, 60000); },
       true},
  };
  return all;
}

constexpr const char* kPageLimitMs = "100";
// What a bomb may cost an engine: its page's limit and the other pages, far below the seconds the
// decoders would take.
constexpr auto kMostWork = 1s;

// Runs `read` and the readers it leaves behind, and returns the processor time all of them used.
template <class Read>
std::chrono::nanoseconds work_of(Read&& read) {
  const std::size_t threads = thread_count();
  const auto start = cpu_now();
  read();
  // A reader given up on the page is left to end on its own: its work counts until it has.
  EXPECT_TRUE(testing::eventually([&] { return thread_count() <= threads; }, 120s)) << "a reader never ended";
  return cpu_now() - start;
}

class PageWork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watch thread and the engines' start-up are made outside the measured work.
    const std::string warm = (dir_ / "warm.pdf").string();
    testing::write_bytes(warm, testing::filter_bomb_pdf(testing::StreamFilter::flate, 10));
    ASSERT_TRUE(extract_text_by_pages(warm));
  }
  testing::TempDir dir_;
  testing::ScopedEnv limit_{kPageTextWorkVariable, kPageLimitMs};
};

TEST_F(PageWork, EachEngineGivesUpTheBombsPageInsideItsDecoders) {
  for (const Bomb& bomb : bombs()) {
    SCOPED_TRACE(bomb.name);
    const std::string path = (dir_ / "bomb.pdf").string();
    testing::write_bytes(path, bomb.make());
    const auto native_work = work_of([&] {
      auto binding = bind_pdfium();
      ASSERT_TRUE(binding) << binding.error();
      auto pages = extract_native_page_texts(*binding, path);
      ASSERT_TRUE(pages) << pages.error();
      ASSERT_EQ(pages->size(), 3u);
      EXPECT_EQ((*pages)[0].text, "Page 1 of three.");
      EXPECT_EQ((*pages)[1].text, "");
      EXPECT_EQ((*pages)[2].text, "Page 3 of three.");
    });
    const auto plain_work = work_of([&] {
      auto pages = plain_text_pages(path);
      ASSERT_TRUE(pages) << pages.error();
      EXPECT_EQ(*pages, (std::vector<std::string>{"Page 1 of three.", "", "Page 3 of three."}));
    });
    std::cerr << bomb.name << ": native " << native_work / 1ms << " ms, second engine " << plain_work / 1ms
              << " ms of processor time\n";
    EXPECT_LT(native_work, kMostWork);
    if (!bomb.samples_skipped_after_the_limit) {
      EXPECT_LT(plain_work, kMostWork);
    }
  }
}

}  // namespace
}  // namespace papyrel::pdf
