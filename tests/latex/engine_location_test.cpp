// Where the engine and its caches are looked for: candidate order without duplicates, what makes a
// cache valid, file counts that survive a folder-link cycle, the engine preferred from the
// resources, TeX Live's latexmk then xelatex on PATH, and no engine taken from the working folder.
#include <cstdlib>

#include <gtest/gtest.h>

#include "kernel/resource_paths.h"
#include "latex/compile/engine_location.h"
#include "latex/fake_engine.h"
#include "support/temp_dir.h"

namespace papyrel::latex {
namespace {

// Sets PATH for one test and puts it back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(EngineLocation, CandidatesInOrderWithoutDuplicates) {
  std::vector<fs::path> list;
  push_tectonic_exe_candidates(list, "/r");
  push_tectonic_exe_candidates(list, "/r/");
  push_tectonic_exe_candidates(list, "/R");
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0], "/r/bin/x86_64-unknown-linux-gnu/tectonic");
  EXPECT_EQ(list[1], "/r/bin/tectonic");
  EXPECT_EQ(list[2], "/r/resources/bin/x86_64-unknown-linux-gnu/tectonic");
  EXPECT_EQ(list[3], "/r/resources/bin/tectonic");
  EXPECT_EQ(list[4], "/R/bin/x86_64-unknown-linux-gnu/tectonic");
  std::vector<fs::path> caches;
  tectonic_cache_candidates(caches, "/w");
  tectonic_cache_candidates(caches, "/w/./");
  EXPECT_EQ(caches, (std::vector<fs::path>{"/w/tectonic-cache", "/w/resources/tectonic-cache"}));
  // No fallback lies below the working folder.
  testing::TempDir cwd;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  for (const auto& c : tectonic_exe_candidates()) EXPECT_NE(c.string().rfind(cwd.path().string(), 0), 0u) << c;
  fs::current_path(old_cwd);
}

TEST(EngineLocation, ValidCachesAndFileCounts) {
  testing::TempDir tmp;
  const fs::path cache = tmp / "c";
  fs::create_directories(cache / "indexes");
  fs::create_directories(cache / "files" / "empty" / "deeper");
  EXPECT_FALSE(is_valid_tectonic_cache(cache));  // only empty sub-folders
  EXPECT_FALSE(is_valid_tectonic_cache(tmp / "missing"));
  testing::write_text(cache / "files" / "empty" / "deeper" / "a.tfm", "x");
  testing::write_text(cache / "files" / "b.sty", "x");
  EXPECT_TRUE(is_valid_tectonic_cache(cache));
  fs::remove_all(cache / "indexes");
  EXPECT_FALSE(is_valid_tectonic_cache(cache));
  // A folder link back up the tree is followed once, not forever.
  fs::create_directory_symlink(cache / "files", cache / "files" / "empty" / "loop");
  EXPECT_EQ(count_files_recursive(cache / "files"), 2u);
  EXPECT_EQ(count_files_recursive(tmp / "missing"), 0u);
}

TEST(EngineLocation, ResourcesEngineFirstThenLatexmkThenXelatex) {
  testing::TempDir tmp;
  FakeEngine latexmk(tmp / "path" / "latexmk", tmp / "plan1");
  FakeEngine xelatex(tmp / "path" / "xelatex", tmp / "plan2");
  FakeEngine bundled(tmp / "res" / "bin" / "x86_64-unknown-linux-gnu" / "tectonic", tmp / "plan3");
  ScopedPath path((tmp / "path").string());
  kernel::set_resource_dir(tmp / "res");
  auto found = find_tectonic_exe();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, bundled.path());
  EXPECT_EQ(found->kind, TexEngineKind::Tectonic);

  kernel::set_resource_dir(std::nullopt);
  found = find_tectonic_exe();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, latexmk.path());
  EXPECT_EQ(found->kind, TexEngineKind::Latexmk);

  fs::remove(latexmk.path());
  found = find_tectonic_exe();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, TexEngineKind::Xelatex);
}

TEST(EngineLocation, EngineInTheWorkingFolderNeverRuns) {
  testing::TempDir tmp;
  FakeEngine planted(tmp / "latexmk", tmp / "plan");
  FakeEngine planted_bundle(tmp / "resources" / "bin" / "tectonic", tmp / "plan2");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (const std::string& path : {std::string(""), std::string("."), std::string(":/nonexistent"),
                                 std::string("/nonexistent::"), std::string("./")}) {
    SCOPED_TRACE("PATH=" + path);
    ScopedPath scoped(path);
    EXPECT_FALSE(find_tectonic_exe());
  }
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace papyrel::latex
