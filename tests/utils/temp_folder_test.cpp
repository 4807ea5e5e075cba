#include "utils/temp_folder.h"

#include <fstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace papyrel::utils
