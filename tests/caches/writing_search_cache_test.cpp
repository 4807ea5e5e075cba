// The ten writing search cache commands, called through the command registry as the host calls
// them, on a temporary app-data folder.
#include <gtest/gtest.h>

#include "kernel/command_registry.h"
#include "caches/commands.h"
#include "caches/writing_search_cache.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::caches {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Each test gets its own temporary app data folder and a registry filled with the cache commands,
// so commands run by name with JSON arguments. ok and err wrap call and record a failure when the
// outcome is the other one.
class WritingSearchCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::reset_app_data_dir_for_tests();
    utils::set_app_data_dir(dir_.path());
    register_caches_commands(registry_);
  }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }

  Result<ordered_json> call(const std::string& name, json args = json::object()) {
    std::optional<Result<ordered_json>> answer;
    kernel::Call c;
    c.name = name;
    c.payload = std::move(args);
    // The callback writes to a local by reference, so it must run before call returns. If the
    // command has not resolved by then, the result is the error "no answer".
    c.resolve = [&](Result<ordered_json> r) { answer = std::move(r); };
    EXPECT_TRUE(registry_.dispatch_inline(std::move(c))) << name;
    return answer ? *answer : Result<ordered_json>(Err("no answer"));
  }
  ordered_json ok(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    // On failure this is a null JSON value, which equals nullptr; in comparisons against nullptr
    // it is the EXPECT_TRUE above that reports the failure.
    return r ? *r : ordered_json();
  }
  std::string err(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  fs::path root() const { return dir_.path() / "writing_search_results_cache"; }
  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> names;
    // Walks subfolders too and lists folders as well as files, by path relative to dir. Sorted
    // afterwards because the iterator's order is unspecified.
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  kernel::CommandRegistry registry_;
};

// Commands addressed by a key: recommended results by library key, legacy flat files by document id.
TEST_F(WritingSearchCacheTest, KeyAddressedFiles) {
  struct Kind {
    const char* read;
    const char* write;  // none for the legacy files
    const char* remove;
    const char* key;
    fs::path dir;
  };
  for (const Kind& k : {Kind{"read_writing_recommended_search_cache", "write_writing_recommended_search_cache",
                             "delete_writing_recommended_search_cache", "libraryKey", root() / "recommended"},
                        Kind{"read_legacy_writing_search_results_cache", nullptr,
                             "delete_legacy_writing_search_results_cache", "documentId", root()}}) {
    SCOPED_TRACE(k.read);
    // Both kinds live under root(), so each round starts with the whole tree removed; otherwise
    // the folder check below could pass on leftovers.
    fs::remove_all(root());
    EXPECT_EQ(ok(k.read, {{k.key, "lib-a"}}), nullptr);
    EXPECT_TRUE(fs::is_directory(k.dir));  // even a read leaves its folders behind
    EXPECT_EQ(ok(k.remove, {{k.key, "lib-a"}}), nullptr);  // nothing to delete is no error

    if (k.write) {
      EXPECT_EQ(ok(k.write, {{k.key, "lib-a"}, {"payload", "[1,2]"}}), nullptr);
      EXPECT_EQ(read_text(k.dir / "lib-a.json"), "[1,2]");
      EXPECT_EQ(ok(k.write, {{k.key, ""}, {"payload", "blank key"}}), nullptr);
      EXPECT_EQ(ok(k.read, {{k.key, ""}}), "blank key");
      EXPECT_EQ(ok(k.read, {{k.key, "unknown"}}), nullptr);  // the blank key's file is its own
      // Keys differing only in replaced characters keep separate files.
      EXPECT_EQ(ok(k.write, {{k.key, "lib.b"}, {"payload", "dot"}}), nullptr);
      EXPECT_EQ(ok(k.write, {{k.key, "lib b"}, {"payload", "space"}}), nullptr);
      EXPECT_EQ(ok(k.read, {{k.key, "lib.b"}}), "dot");
      EXPECT_EQ(ok(k.read, {{k.key, "lib b"}}), "space");
      for (const auto& name : entries(k.dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    } else {
      // The legacy files have no write command, so the test places one directly to give the shared
      // checks below something to read.
      write_text(k.dir / "lib-a.json", "[1,2]");
    }
    EXPECT_EQ(ok(k.read, {{k.key, "lib-a"}}), "[1,2]");
    EXPECT_EQ(ok(k.remove, {{k.key, "lib-a"}}), nullptr);
    EXPECT_FALSE(fs::exists(k.dir / "lib-a.json"));

    // A file under the older, shared name may be another key's: it is neither read nor deleted.
    write_text(k.dir / "x_y.json", "older");
    // Replacing the dot of "x.y" gives "x_y", the name planted here, yet the read answers null and
    // the delete succeeds without touching the file.
    EXPECT_EQ(ok(k.read, {{k.key, "x.y"}}), nullptr);
    EXPECT_EQ(ok(k.remove, {{k.key, "x.y"}}), nullptr);
    EXPECT_EQ(read_text(k.dir / "x_y.json"), "older");

    // 0xC3 opens a two-byte UTF-8 sequence but 0x28 is no continuation byte, so the read must fail
    // instead of returning damaged text.
    write_text(k.dir / "bad.json", "\xC3\x28");
    EXPECT_NE(err(k.read, {{k.key, "bad"}}).find((k.dir / "bad.json").string() + ": stream did not contain valid UTF-8"),
              std::string::npos);
    EXPECT_EQ(err(k.read, json::object()).rfind(std::string("invalid args `") + k.key + "` for command `" + k.read + "`", 0),
              0u);
  }
}

TEST_F(WritingSearchCacheTest, RootFilesByName) {
  fs::create_directories(root() / "recommended");
  fs::create_directories(root() / "manual");
  fs::create_directories(root() / "folder.json");
  write_text(root() / "b.json", "B");
  write_text(root() / "a.json", "A");
  write_text(root() / "CAPS.JSON", "caps");
  write_text(root() / "notes.txt", "t");
  write_text(root() / "recommended" / "r.json", "r");
  write_text(root() / "manual" / "m.json", "m");
  // Only regular files directly under the root whose names end in lowercase ".json" are listed, in
  // sorted order: the folder "folder.json", CAPS.JSON and the files in subfolders are skipped.
  EXPECT_EQ(ok("list_writing_search_cache_root_json_files"), ordered_json({"a.json", "b.json"}));

  struct Case {
    std::string name;
    std::optional<std::string> error;  // else the answer of the read
    ordered_json read;
  };
  // The name check comes before the extension check: "" lacks ".json" too, yet reports the invalid
  // name. ".json" passes both and reads as null because no such file exists, and a folder also
  // reads as null.
  const std::vector<Case> cases = {
      {"", "invalid cache file name", nullptr},
      {"sub/a.json", "invalid cache file name", nullptr},
      {"sub\\a.json", "invalid cache file name", nullptr},
      {"..json", "invalid cache file name", nullptr},
      {"CAPS.JSON", "expected .json", nullptr},
      {"json", "expected .json", nullptr},
      {"notes.txt", "expected .json", nullptr},
      {".json", std::nullopt, nullptr},
      {"missing.json", std::nullopt, nullptr},
      {"folder.json", std::nullopt, nullptr},
      {"a.json", std::nullopt, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      // Read and delete must refuse the same names with the same message. Accepted names are only
      // read here, so a.json still exists for the delete after the loop.
      EXPECT_EQ(err("read_writing_search_cache_root_json_file", {{"fileName", c.name}}), *c.error);
      EXPECT_EQ(err("delete_writing_search_cache_root_json_file", {{"fileName", c.name}}), *c.error);
    } else {
      EXPECT_EQ(ok("read_writing_search_cache_root_json_file", {{"fileName", c.name}}), c.read);
    }
  }
  EXPECT_EQ(ok("delete_writing_search_cache_root_json_file", {{"fileName", "a.json"}}), nullptr);
  EXPECT_EQ(ok("delete_writing_search_cache_root_json_file", {{"fileName", "folder.json"}}), nullptr);
  EXPECT_TRUE(fs::is_directory(root() / "folder.json"));  // only regular files are deleted
  EXPECT_EQ(ok("list_writing_search_cache_root_json_files"), ordered_json({"b.json"}));
}

TEST_F(WritingSearchCacheTest, ManualFilesAndClearingEverything) {
  EXPECT_EQ(ok("delete_abandoned_manual_writing_search_cache_files"), 0);
  for (const char* name : {"1.json", "2.json", "note"}) write_text(root() / "manual" / name, "x");
  write_text(root() / "manual" / "keep" / "inner.json", "x");
  // Files directly in manual are deleted whatever their extension, so "note" counts and the answer
  // is 3. The folder "keep" is not entered and its inner.json stays.
  EXPECT_EQ(ok("delete_abandoned_manual_writing_search_cache_files"), 3);
  EXPECT_EQ(entries(root() / "manual"), (std::vector<std::string>{"keep", "keep/inner.json"}));

  write_text(root() / "legacy.json", "l");
  write_text(root() / "recommended" / "r.json", "r");
  EXPECT_EQ(ok("clear_writing_search_results_cache_all"), nullptr);
  // Clearing takes the root files, manual with its nested folder and the recommended results, but
  // a folder "recommended" is there afterwards, empty. With manual gone, the count below is 0 and
  // no error.
  EXPECT_EQ(entries(root()), std::vector<std::string>{"recommended"});
  EXPECT_EQ(ok("delete_abandoned_manual_writing_search_cache_files"), 0);
}

TEST_F(WritingSearchCacheTest, CacheFolderThatCannotBeCreated) {
  write_text(root(), "a file where the folder belongs");
  EXPECT_EQ(err("list_writing_search_cache_root_json_files").rfind("create writing_search_results_cache: ", 0), 0u);
  // With the blocking file gone the root is no longer the obstacle, so the failure moves to the
  // subfolder and its message changes.
  fs::remove(root());
  write_text(root() / "recommended", "a file");
  EXPECT_EQ(err("read_writing_recommended_search_cache", {{"libraryKey", "k"}}).rfind("create recommended dir: ", 0), 0u);
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(err("clear_writing_search_results_cache_all"), "App data directory not set");
}

}  // namespace
}  // namespace papyrel::caches
