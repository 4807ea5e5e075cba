// File stems of per-key files (one key, one file) and the per-key stores of the writing assistant
// (writing_assist_trace/, web_paper_recommend_cache/, writing_search_results_cache/).
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "caches/file_stems.h"
#include "caches/writing_assist_stores.h"
#include "caches/writing_search_cache.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::caches {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(FileStems, OneKeyOneStem) {
  const std::string letters200(200, 'a');
  struct Case {
    std::string key;
    std::string sanitized;
    std::string readable;  // the stem, or the part before "_" and the hash
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"doc-42", "doc-42", "doc-42", false},
      {"Aa", "Aa", "Aa", false},
      {"unknown", "unknown", "unknown", false},
      {std::string(180, 'z'), std::string(180, 'z'), std::string(180, 'z'), false},
      {"a/b c.d", "a_b_c_d", "a_b_c_d", true},
      {"a_b", "a_b", "a_b", true},  // "_" is itself a replaced character
      {"R\xC3\xA9sum\xC3\xA9-2", "R_sum_-2", "R_sum_-2", true},  // one "_" per accented letter, not per byte
      {"\xE4\xB8\xAD\xE6\x96\x87", "__", "__", true},              // two Chinese characters
      {"???", "___", "___", true},
      {"", "", "unknown", true},  // never the file of the key "unknown"
      {std::string("a\0b", 3), "a_b", "a_b", true},
      {letters200, letters200, std::string(180, 'a'), true},  // the cut applied
  };
  const std::regex hashed_shape("^(.*)_[0-9a-f]{16}$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sanitize_file_stem(c.key), c.sanitized);
    const std::string stem = cache_file_stem(c.key);
    std::smatch m;
    if (c.hashed) {
      ASSERT_TRUE(std::regex_match(stem, m, hashed_shape)) << stem;
      EXPECT_EQ(m[1].str(), c.readable);
    } else {
      EXPECT_EQ(stem, c.readable);
      EXPECT_EQ(stem.find('_'), std::string::npos);
    }
  }
}

TEST(FileStems, KeysThatOnceSharedAFileNoLongerDo) {
  const std::vector<std::vector<std::string>> groups = {
      {"a.b", "a b", "a_b", "a/b", "a\xC3\xA9" "b"},
      {"", "unknown", " ", "_"},
      {"lib 1", "lib_1", "lib-1"},
      {std::string(180, 'x') + "1", std::string(180, 'x') + "2", std::string(180, 'x') + "-", std::string(180, 'x')},
  };
  for (const auto& group : groups) {
    std::set<std::string> stems;
    for (const auto& key : group) stems.insert(cache_file_stem(key));
    EXPECT_EQ(stems.size(), group.size());
  }
}

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::reset_app_data_dir_for_tests();
    utils::set_app_data_dir(dir_.path());
  }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  fs::path trace_dir() const { return dir_.path() / "writing_assist_trace"; }
  fs::path recommend_dir() const { return dir_.path() / "web_paper_recommend_cache"; }
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
};

TEST_F(StoresTest, ReadWriteAndDeleteByDocument) {
  using Read = Result<std::optional<std::string>> (*)(std::string);
  using Write = Status (*)(std::string, std::string);
  struct Store {
    const char* folder;
    Read read;
    Write write;
  };
  for (const Store& s : {Store{"writing_assist_trace", &read_writing_assist_trace, &write_writing_assist_trace},
                         Store{"web_paper_recommend_cache", &read_web_paper_recommend_cache,
                               &write_web_paper_recommend_cache}}) {
    SCOPED_TRACE(s.folder);
    const fs::path folder = dir_.path() / s.folder;
    // A read of a document never written answers null and leaves the folder behind.
    auto missing = s.read("doc-1");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_TRUE(fs::is_directory(folder));

    ASSERT_TRUE(s.write("doc-1", R"({"steps":[1,2]})"));
    ASSERT_TRUE(s.write("doc-1", "second"));  // replaces the whole text
    EXPECT_EQ(read_text(folder / "doc-1.json"), "second");
    EXPECT_EQ(s.read("doc-1")->value(), "second");

    ASSERT_TRUE(s.write("empty", ""));
    ASSERT_TRUE(s.read("empty")->has_value());  // "" is not null
    EXPECT_EQ(s.read("empty")->value(), "");

    // Identifiers differing only in replaced characters keep their own files.
    ASSERT_TRUE(s.write("a.b", "dot"));
    ASSERT_TRUE(s.write("a b", "space"));
    EXPECT_EQ(s.read("a.b")->value(), "dot");
    EXPECT_EQ(s.read("a b")->value(), "space");
    // No temporary file is left behind.
    for (const auto& name : names_in(folder)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// A file under an older, shared name ("a_b.json" was written for "a_b", "a.b" or "a b" alike) may
// hold another key's data: no key reads or deletes it; each key's cache is made again under its own
// name. A key whose older name was certainly its own keeps reading it.
TEST_F(StoresTest, OlderSharedFilesAreNeverShownOrDeletedForAnotherKey) {
  fs::create_directories(recommend_dir());
  write_text(recommend_dir() / "a_b.json", "text of one of them");
  write_text(recommend_dir() / "doc-1.json", "doc-1's own");
  for (const std::string key : {"a.b", "a b", "a_b"}) {
    SCOPED_TRACE(key);
    auto read = read_web_paper_recommend_cache(key);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->has_value());
    ASSERT_TRUE(delete_web_paper_recommend_cache(key));
    EXPECT_EQ(read_text(recommend_dir() / "a_b.json"), "text of one of them");
  }
  EXPECT_EQ(read_web_paper_recommend_cache("doc-1")->value(), "doc-1's own");

  ASSERT_TRUE(write_web_paper_recommend_cache("a.b", "dot"));
  ASSERT_TRUE(write_web_paper_recommend_cache("a_b", "underscore"));
  EXPECT_EQ(read_web_paper_recommend_cache("a.b")->value(), "dot");
  EXPECT_EQ(read_web_paper_recommend_cache("a_b")->value(), "underscore");
  EXPECT_FALSE(read_web_paper_recommend_cache("a b")->has_value());
  ASSERT_TRUE(delete_web_paper_recommend_cache("a b"));  // never written: nothing of the others goes
  EXPECT_EQ(read_web_paper_recommend_cache("a.b")->value(), "dot");
  EXPECT_EQ(read_web_paper_recommend_cache("a_b")->value(), "underscore");
  ASSERT_TRUE(delete_web_paper_recommend_cache("a.b"));
  EXPECT_FALSE(read_web_paper_recommend_cache("a.b")->has_value());
  EXPECT_EQ(read_web_paper_recommend_cache("a_b")->value(), "underscore");
  EXPECT_TRUE(delete_web_paper_recommend_cache("never-written"));

  // The trace of a document never written is not another document's.
  ASSERT_TRUE(write_writing_assist_trace("a_b", "trace of a_b"));
  EXPECT_FALSE(read_writing_assist_trace("a.b")->has_value());
  EXPECT_EQ(read_writing_assist_trace("a_b")->value(), "trace of a_b");
}

// The writing search cache's per-library files: "lib 1" and "lib_1" are two libraries.
TEST_F(StoresTest, SearchResultsOfTwoLibrariesNeverMeet) {
  ASSERT_TRUE(write_writing_recommended_search_cache("lib_1", "results of lib_1"));
  EXPECT_FALSE(read_writing_recommended_search_cache("lib 1")->has_value());
  ASSERT_TRUE(delete_writing_recommended_search_cache("lib 1"));
  EXPECT_EQ(read_writing_recommended_search_cache("lib_1")->value(), "results of lib_1");
  ASSERT_TRUE(write_writing_recommended_search_cache("lib 1", "results of lib 1"));
  EXPECT_EQ(read_writing_recommended_search_cache("lib 1")->value(), "results of lib 1");
  EXPECT_EQ(read_writing_recommended_search_cache("lib_1")->value(), "results of lib_1");

  // The older per-document results, read and deleted by document id, follow the same rule.
  write_text(dir_.path() / "writing_search_results_cache" / "a_b.json", "legacy results");
  EXPECT_FALSE(read_legacy_writing_search_results_cache("a.b")->has_value());
  ASSERT_TRUE(delete_legacy_writing_search_results_cache("a.b"));
  EXPECT_TRUE(fs::exists(dir_.path() / "writing_search_results_cache" / "a_b.json"));
}

TEST_F(StoresTest, Failures) {
  fs::create_directories(trace_dir());
  fs::create_directories(trace_dir() / "folder-doc.json");  // a folder where the file would go
  write_text(trace_dir() / "bad.json", "\xFF\xFE not text");

  EXPECT_FALSE(read_writing_assist_trace("folder-doc")->has_value());  // a folder is no stored text
  auto replaced = write_writing_assist_trace("folder-doc", "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().rfind("replace writing_assist_trace " + (trace_dir() / "folder-doc.json").string() + ": ", 0),
            0u)
      << replaced.error();
  EXPECT_EQ(names_in(trace_dir()), (std::vector<std::string>{"bad.json", "folder-doc.json"}));  // temp removed

  auto bad = read_writing_assist_trace("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "read writing_assist_trace " + (trace_dir() / "bad.json").string() +
                             ": stream did not contain valid UTF-8");

  write_text(recommend_dir(), "a file where the folder belongs");
  auto blocked = read_web_paper_recommend_cache("doc");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("create web_paper_recommend_cache: ", 0), 0u) << blocked.error();

  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(write_writing_assist_trace("doc", "x").error(), "App data directory not set");
}

}  // namespace
}  // namespace papyrel::caches
