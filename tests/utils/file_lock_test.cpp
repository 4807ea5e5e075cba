// The cross-process lock file: refused while held (in this process or another), free again once
// its holder releases it or dies, and never held by two takers on two different files.
#include "utils/file_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

bool is_free(const fs::path& path) {
  auto lock = try_lock_file(path);
  EXPECT_TRUE(lock.has_value()) << lock.error();
  return lock && lock->has_value();
}

TEST(FileLock, ASecondTakerInThisProcessIsRefusedUntilTheFirstReleases) {
  testing::TempDir tmp;
  const fs::path path = tmp / "store.sqlite.import-lock";
  auto first = try_lock_file(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(is_free(path));

  FileLock moved = std::move(**first);  // a moved lock is still held
  EXPECT_FALSE(is_free(path));
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(is_free(path));
  EXPECT_TRUE(fs::exists(path));  // the file stays after the lock is released
}

// A child process takes the lock and reports it through a pipe; the test then ends it the way
// the case says and looks whether the lock is free.
TEST(FileLock, AnotherProcessHoldsItUntilItExitsOrIsKilled) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    testing::TempDir tmp;
    const fs::path path = tmp / "lock";
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lock = try_lock_file(path);
      const char status = lock && *lock ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char go = 0;
      (void)!::read(finish[0], &go, 1);  // holds the lock until told to exit (or killed)
      ::_exit(0);
    }
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');
    EXPECT_FALSE(is_free(path));
    if (killed) {
      ::kill(child, SIGKILL);
    } else {
      const char go = 'x';
      ASSERT_EQ(::write(finish[1], &go, 1), 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(is_free(path));
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
  }
}

TEST(FileLock, RemovingTheFileLeavesAHeldLockAloneAndDeletesAFreeOne) {
  testing::TempDir tmp;
  const fs::path path = tmp / "lock";
  {
    auto held = try_lock_file(path);
    ASSERT_TRUE(held && *held);
    remove_lock_file_if_free(path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(is_free(path));
  }
  remove_lock_file_if_free(path);
  EXPECT_FALSE(fs::exists(path));
  remove_lock_file_if_free(path);  // nothing there: nothing created
  EXPECT_FALSE(fs::exists(path));
}

// Why remove_lock_file_if_free leaves a held file alone: a taker always locks the file now at the
// path, so a file deleted under its holder lets a second holder in.
TEST(FileLock, ATakerLocksTheFileNowAtThePath) {
  testing::TempDir tmp;
  const fs::path path = tmp / "lock";
  auto old_holder = try_lock_file(path);
  ASSERT_TRUE(old_holder && *old_holder);
  fs::remove(path);
  auto new_holder = try_lock_file(path);
  ASSERT_TRUE(new_holder && *new_holder);
  EXPECT_FALSE(is_free(path));
}

TEST(FileLock, AnUnopenableFileIsAnError) {
  testing::TempDir tmp;
  auto missing_folder = try_lock_file(tmp / "no-such-folder" / "lock");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().rfind("Open lock file " + (tmp / "no-such-folder" / "lock").string() + ": ", 0), 0u)
      << missing_folder.error();
}

}  // namespace
}  // namespace papyrel::utils
