// Start-up removes the work folders that compiles of an ended host left behind, and only those: a
// folder whose compile still holds it stays, and so does a young folder whose owner has not taken
// it yet, anything not named like a work folder, and a link.
#include "latex/compile/work_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace papyrel::commands::latex {
namespace {

namespace fs = std::filesystem;

TEST(WorkFolders, StartUpRemovesOnlyFoldersNoCompileHolds) {
  testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto folder = [&](const std::string& name) {
    fs::create_directories(tmp / name / "sub");
    testing::write_text(tmp / name / "main.tex", "x");
    return tmp / name;
  };
  const fs::path held = folder("papyrel_latex_held01");
  const fs::path released = folder("papyrel_latex_gone01");
  const fs::path old_unclaimed = folder("papyrel_latex_old001");
  const fs::path young_unclaimed = folder("papyrel_latex_young1");
  const fs::path other = folder("papyrel-pdf-figures-x");
  const fs::path target = folder("elsewhere");
  fs::create_directory_symlink(target, tmp / "papyrel_latex_link01");

  auto claim = WorkFolderClaim::claim(held);
  ASSERT_TRUE(claim) << claim.error();
  {
    auto ended = WorkFolderClaim::claim(released);  // its holder has ended
    ASSERT_TRUE(ended) << ended.error();
  }
  fs::last_write_time(old_unclaimed, fs::file_time_type::clock::now() - std::chrono::minutes(5));

  EXPECT_EQ(remove_stale_latex_work_folders(), 2u);
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(fs::exists(held / "main.tex"));
  EXPECT_FALSE(fs::exists(released));
  EXPECT_FALSE(fs::exists(old_unclaimed));
  EXPECT_TRUE(fs::exists(young_unclaimed));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(target / "main.tex"));
  EXPECT_TRUE(fs::is_symlink(tmp / "papyrel_latex_link01"));
  // A folder is claimed once at a time.
  EXPECT_FALSE(WorkFolderClaim::claim(held));
}

}  // namespace
}  // namespace papyrel::commands::latex
