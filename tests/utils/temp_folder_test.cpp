// Private temporary folders: made once with mode 0700, locked by their owner, removed with their
// content when the owner goes; the start-up sweep removes those whose owner ended (also by kill -9)
// and leaves every folder a live job holds, and anything else. Emptying a folder in place never
// follows a planted link.
#include "utils/temp_folder.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/process.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

TEST(ScopedTempFolder, PrivateAndRemovedWithItsContent) {
  fs::path kept;
  {
    auto a = ScopedTempFolder::create("papyrel-test-");
    auto b = ScopedTempFolder::create("papyrel-test-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a->path().filename().string().rfind("papyrel-test-", 0), 0u);
    EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(a->path() / "x" / "y");
    std::ofstream(a->path() / "x" / "y" / "f.txt") << "data";
    ScopedTempFolder moved = std::move(*a);
    kept = moved.path();
    EXPECT_TRUE(a->path().empty());
  }
  EXPECT_FALSE(fs::exists(kept));
}

class TempFolderSweep : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override {
    for (pid_t pid : holders_) {
      ::kill(-pid, SIGKILL);
    }
    ::unsetenv("TMPDIR");
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(tmp_ / name / "sub");
    testing::write_text(tmp_ / name / "main.tex", "x");
    return tmp_ / name;
  }
  // Another process holds the folder's lock, as a job of another host does (flock(1) itself holds
  // it, in a session of its own with the program it waits for).
  pid_t hold_in_other_process(const fs::path& dir) {
    auto started = start_detached({"flock", "-o", dir.string(), "sleep", "600"});
    if (!started) {
      ADD_FAILURE() << started.error();
      return -1;
    }
    holders_.push_back(started->pid);
    // flock(1) takes the lock right after it starts.
    if (!testing::eventually([&] { return !lock_is_free(dir); })) ADD_FAILURE() << "the lock was not taken";
    return started->pid;
  }
  static bool lock_is_free(const fs::path& dir) {
    auto probe = run_process({"flock", "-n", dir.string(), "true"});
    return probe && probe->success();
  }
  testing::TempDir tmp_;
  std::vector<pid_t> holders_;
};

TEST_F(TempFolderSweep, RemovesOnlyFoldersNoLiveJobHolds) {
  auto live = ScopedTempFolder::create("papyrel_latex_");
  ASSERT_TRUE(live) << live.error();
  testing::write_text(live->path() / "main.tex", "x");
  const fs::path crashed = folder("papyrel_latex_gone01");  // its job ended: nobody holds it
  const fs::path other_host = folder("papyrel-pdf-figures-ab12CD");
  const fs::path killed = folder("papyrel-pdf-figures-kill99");
  const fs::path wrong_shape = folder("papyrel_latex_toolongname");
  const fs::path other_name = folder("papyrel-large-library");
  const fs::path target = folder("elsewhere");
  fs::create_directory_symlink(target, tmp_ / "papyrel_latex_link01");
  // An earlier version's compile holds its lock on ".owner" inside the folder.
  const fs::path legacy = folder("papyrel_latex_legacy");
  testing::write_text(legacy / ".owner", "");
  ASSERT_GT(hold_in_other_process(other_host), 0);
  const pid_t victim = hold_in_other_process(killed);
  ASSERT_GT(victim, 0);
  const pid_t legacy_holder = hold_in_other_process(legacy / ".owner");
  ASSERT_GT(legacy_holder, 0);

  EXPECT_EQ(remove_stale_temp_folders("papyrel_latex_"), 1u);
  EXPECT_EQ(remove_stale_temp_folders("papyrel-pdf-figures-"), 0u);
  EXPECT_TRUE(fs::exists(live->path() / "main.tex"));
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(other_host / "main.tex"));
  EXPECT_TRUE(fs::exists(legacy / "main.tex"));
  EXPECT_TRUE(fs::exists(wrong_shape));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(target / "main.tex"));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "papyrel_latex_link01"));

  // The holder is killed with SIGKILL: its folder is stale at the next sweep.
  ASSERT_EQ(::kill(-victim, SIGKILL), 0);
  ASSERT_EQ(::kill(-legacy_holder, SIGKILL), 0);
  // The system drops a killed process's locks as it ends (which the signal only starts).
  EXPECT_TRUE(testing::eventually([&] { return lock_is_free(killed) && lock_is_free(legacy / ".owner"); }));
  EXPECT_EQ(remove_stale_temp_folders("papyrel-pdf-figures-"), 1u);
  EXPECT_EQ(remove_stale_temp_folders("papyrel_latex_"), 1u);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(live->path() / "main.tex"));
}

TEST(EmptyPrivateFolder, EmptiesInPlaceOrMakesAPrivateOne) {
  testing::TempDir tmp;
  // A real folder keeps its identity and mode; its entries go, a link inside goes as a link.
  const fs::path real = tmp / "real";
  fs::create_directories(real / "nested");
  fs::permissions(real, fs::perms::owner_all);
  testing::write_text(real / "nested" / "old.png", "stale");
  testing::write_text(tmp / "outside.txt", "keep");
  fs::create_symlink(tmp / "outside.txt", real / "link");
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  ASSERT_TRUE(empty_private_folder(real));
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::is_empty(real));
  EXPECT_EQ(testing::read_text(tmp / "outside.txt"), "keep");

  // A missing folder is made private.
  const fs::path fresh = tmp / "a" / "fresh";
  ASSERT_TRUE(empty_private_folder(fresh));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link planted at the name is removed, never followed.
  const fs::path victim = tmp / "victim";
  fs::create_directories(victim);
  testing::write_text(victim / "precious.txt", "mine");
  const fs::path planted = tmp / "planted";
  fs::create_directory_symlink(victim, planted);
  ASSERT_TRUE(empty_private_folder(planted));
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_TRUE(fs::is_directory(planted));
  EXPECT_EQ(fs::status(planted).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(testing::read_text(victim / "precious.txt"), "mine");
}

}  // namespace
}  // namespace papyrel::utils
