// The update lock of a file: read-modify-write cycles of several processes, each with several
// threads, never lose one another's changes; a thread may take the lock again inside its own; the
// lock file is only taken by the thread's outermost update and is free once that ends.
#include "utils/path_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/atomic_file.h"
#include "utils/file_lock.h"
#include "utils/files.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

// One read-modify-write: the number in the file plus one, replaced atomically as the library's
// writers replace their files. False when a step failed.
bool increment(const fs::path& counter) {
  auto lock = lock_path_for_update(counter);
  if (!lock) return false;
  auto text = read_file(counter);
  const long value = text && !text->empty() ? std::stol(*text) : 0;
  return static_cast<bool>(write_file_atomic(counter, std::to_string(value + 1)));
}

// `threads` threads of this process each increment `rounds` times; false when one failed.
bool increment_from_threads(const fs::path& counter, int threads, int rounds) {
  std::vector<std::thread> workers;
  std::vector<char> ok(static_cast<std::size_t>(threads), 1);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r)
        if (!increment(counter)) ok[static_cast<std::size_t>(t)] = 0;
    });
  }
  for (auto& w : workers) w.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

TEST(PathLock, ProcessesAndThreadsUpdatingOneFileLoseNothing) {
  testing::TempDir tmp;
  const fs::path counter = tmp / "counter.json";
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(increment_from_threads(counter, kThreads, kRounds) ? 0 : 1);
    children.push_back(child);
  }
  // This process takes part too, with its own threads.
  EXPECT_TRUE(increment_from_threads(counter, kThreads, kRounds));
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(*read_file(counter), std::to_string((kProcesses + 1) * kThreads * kRounds));
  EXPECT_TRUE(fs::exists(update_lock_file(counter)));
}

// A writer that calls another writer of the same file (or a reader) on its own thread goes on:
// the lock file is asked for once. While any of them holds it, another process is refused; once
// the outermost ends, the lock is free.
TEST(PathLock, NestedUpdatesOfOneThreadTakeTheLockFileOnce) {
  testing::TempDir tmp;
  const fs::path file = tmp / "info.json";
  auto held_elsewhere = [&] {
    // flock is per open file: a second take in this process stands for another process.
    auto probe = try_lock_file(update_lock_file(file));
    EXPECT_TRUE(probe.has_value()) << probe.error();
    return probe && !probe->has_value();
  };
  {
    auto outer = lock_path_for_update(file);
    ASSERT_TRUE(outer) << outer.error();
    {
      auto inner = lock_path_for_update(file);
      ASSERT_TRUE(inner) << inner.error();
      auto reader = lock_path(file);
      EXPECT_TRUE(held_elsewhere());
    }
    EXPECT_TRUE(held_elsewhere());
    PathLock moved = std::move(*outer);
    EXPECT_TRUE(held_elsewhere());
  }
  EXPECT_FALSE(held_elsewhere());

  // A reader's lock takes no lock file (nor makes one).
  const fs::path other = tmp / "history_keywords.json";
  { auto reader = lock_path(other); }
  EXPECT_FALSE(fs::exists(update_lock_file(other)));
}

// Where the lock file cannot be made (its folder is missing, a folder stands in its place) the
// update fails with the reason and makes nothing; nothing stays held, so the next update, once the
// place is fixed, goes through.
TEST(PathLock, AnUpdateWhoseLockFileCannotBeMadeFailsWithTheReason) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    fs::path file;
    std::function<void(const fs::path&)> spoil;
    std::function<void(const fs::path&)> fix;
    const char* reason;
  } cases[] = {
      {"folder missing", tmp / "libraries" / "gone" / "info.json", [](const fs::path&) {},
       [](const fs::path& f) { fs::create_directories(f.parent_path()); }, "No such file or directory"},
      {"a folder in the lock file's place", tmp / "history_keywords.json",
       [](const fs::path& f) { fs::create_directory(update_lock_file(f)); },
       [](const fs::path& f) { fs::remove(update_lock_file(f)); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(c.file);
    auto lock = lock_path_for_update(c.file);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "Open lock file " + update_lock_file(c.file).string() + ": " + c.reason);
    EXPECT_FALSE(fs::exists(c.file));
    c.fix(c.file);
    EXPECT_TRUE(lock_path_for_update(c.file));
  }
  EXPECT_FALSE(fs::exists(tmp / "libraries" / "gone" / "info.json"));
}

}  // namespace
}  // namespace papyrel::utils
