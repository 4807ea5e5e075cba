// File stems of per-key files and the per-document stores of the writing assistant
// (writing_assist_trace/, web_paper_recommend_cache/).
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "caches/file_stems.h"
#include "caches/writing_assist_stores.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(FileStems, SanitizedPlainAndCurrentForms) {
  const std::string letters200(200, 'a');
  struct Case {
    std::string key;
    std::string sanitized;
    std::string plain;
    bool hashed;  // the current stem is the plain one plus "_" and 16 hex digits
  };
  const std::vector<Case> cases = {
      {"doc-42", "doc-42", "doc-42", false},
      {"a/b c.d", "a_b_c_d", "a_b_c_d", true},
      {"R\xC3\xA9sum\xC3\xA9-2", "R_sum_-2", "R_sum_-2", true},  // one "_" per accented letter, not per byte
      {"\xE4\xB8\xAD\xE6\x96\x87", "__", "__", true},              // two Chinese characters
      {"???", "___", "___", true},
      {"", "", "unknown", false},
      {"unknown", "unknown", "unknown", false},
      {"Aa", "Aa", "Aa", false},
      {std::string("a\0b", 3), "a_b", "a_b", true},
      {letters200, letters200, std::string(180, 'a'), true},  // the cut applied
      {std::string(180, 'z'), std::string(180, 'z'), std::string(180, 'z'), false},
  };
  const std::regex hashed_shape("^(.*)_[0-9a-f]{16}$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sanitize_file_stem(c.key), c.sanitized);
    EXPECT_EQ(plain_cache_file_stem(c.key), c.plain);
    const std::string stem = cache_file_stem(c.key);
    std::smatch m;
    if (c.hashed) {
      ASSERT_TRUE(std::regex_match(stem, m, hashed_shape)) << stem;
      EXPECT_EQ(m[1].str(), c.plain);
      EXPECT_EQ(cache_file_names(c.key), (std::vector<std::string>{stem + ".json", c.plain + ".json"}));
    } else {
      EXPECT_EQ(stem, c.plain);
      EXPECT_EQ(cache_file_names(c.key), std::vector<std::string>{c.plain + ".json"});
    }
  }
}

TEST(FileStems, KeysThatOnceSharedAFileNoLongerDo) {
  const std::vector<std::vector<std::string>> groups = {
      {"a.b", "a b", "a_b", "a/b"},
      {std::string(180, 'x') + "1", std::string(180, 'x') + "2", std::string(180, 'x') + "-"},
  };
  for (const auto& group : groups) {
    std::set<std::string> plain, current;
    for (const auto& key : group) {
      plain.insert(plain_cache_file_stem(key));
      current.insert(cache_file_stem(key));
    }
    EXPECT_EQ(plain.size(), 1u);
    EXPECT_EQ(current.size(), group.size());
  }
  // A hashed stem always holds "_", a plain one never: no key's plain stem can equal another's hashed one.
  EXPECT_EQ(cache_file_stem("a_b").find('_'), 1u);
  EXPECT_EQ(cache_file_stem(std::string(181, 'y')).find('_'), 180u);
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

TEST_F(StoresTest, FilesUnderTheOlderNameStayReadableUntilReplacedOrDeleted) {
  fs::create_directories(recommend_dir());
  write_text(recommend_dir() / "a_b.json", "old text");
  EXPECT_EQ(read_web_paper_recommend_cache("a.b")->value(), "old text");
  EXPECT_EQ(read_web_paper_recommend_cache("a b")->value(), "old text");  // both once shared it

  ASSERT_TRUE(write_web_paper_recommend_cache("a.b", "new text"));
  EXPECT_EQ(read_web_paper_recommend_cache("a.b")->value(), "new text");
  EXPECT_EQ(read_web_paper_recommend_cache("a b")->value(), "old text");

  // Deleting removes both names, so the old text cannot come back.
  ASSERT_TRUE(delete_web_paper_recommend_cache("a.b"));
  EXPECT_FALSE(read_web_paper_recommend_cache("a.b")->has_value());
  EXPECT_FALSE(fs::exists(recommend_dir() / "a_b.json"));
  EXPECT_TRUE(delete_web_paper_recommend_cache("never-written"));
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
}  // namespace papyrel::commands
