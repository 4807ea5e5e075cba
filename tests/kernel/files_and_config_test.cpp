/*
 * Checks how files are replaced through a temporary sibling, how old siblings are cleaned up, how
 * log lines are written, and how config.json is read, merged and saved. The log and the config
 * find their place through one app data folder held for the whole process. The fixture points it
 * at a new temporary folder before each of its tests and resets it afterwards; tests of the unset
 * state reset it themselves. The writer tests pass full paths and need no such folder. The last
 * test decodes the extraction mode straight from JSON values.
 */
#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/app_config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"

namespace papyrel::kernel {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The test framework builds a new fixture object for each test, so dir_ starts empty every time.
// TearDown runs before dir_ is destroyed, so the app data folder never points at a folder that is
// already gone.
class WithAppData : public ::testing::Test {
 protected:
  void SetUp() override { utils::set_app_data_dir(dir_.path()); }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  TempDir dir_;
};

TEST(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "a/b/c/config.json";
  ASSERT_TRUE(utils::write_file_atomic(target, "one"));
  ASSERT_TRUE(utils::write_file_atomic(target, "two"));
  EXPECT_EQ(read_text(target), "two");
  // Empty content is a real write: the old text must go and the file must stay, with size 0.
  ASSERT_TRUE(utils::write_file_atomic(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(target.parent_path())) {
    (void)e;
    ++entries;
  }
  // Three writes went to this folder, so a single entry means that each temporary file was renamed
  // or removed.
  EXPECT_EQ(entries, 1);
}

// Only the last extension gives way to the unique part and ".tmp", so a.tar.gz yields a name
// starting with "a.tar.". The name .env has no extension by the rules of fs::path and is kept
// whole.
TEST(AtomicWrite, TemporaryNamesAreUniquePerCallAndKeepTheExtensionRule) {
  auto a = utils::temp_path_for("/x/a.tar.gz").filename().string();
  auto b = utils::temp_path_for("/x/a.tar.gz").filename().string();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("a.tar.", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
  EXPECT_EQ(utils::temp_path_for("/x/.env").filename().string().rfind(".env.", 0), 0u);
}

// Both targets lose their extension in the temporary name and so share the start "x.". Only the
// unique part keeps the eight threads apart.
TEST(AtomicWrite, ConcurrentWritersInOneFolderNeverShareATemporaryFile) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(utils::write_file_atomic(dir / (t % 2 ? "x.json" : "x.yaml"), std::string(1000, char('a' + t))));
    });
  for (auto& th : threads) th.join();
  for (const char* name : {"x.json", "x.yaml"}) {
    auto text = read_text(dir / name);
    ASSERT_EQ(text.size(), 1000u);
    // Each thread writes 1000 copies of its own letter. A file of one repeated letter with full
    // length is therefore one complete write, whichever thread came last.
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "mixed content in " << name;
  }
}

TEST(AtomicWrite, ErrorsNameTheFailedStep) {
  TempDir dir;
  EXPECT_EQ(utils::write_file_atomic("", "x").error(), "Invalid path (no parent): ");
  write_text(dir / "file", "x");
  // A regular file stands where a folder is needed, so creating the parent fails before any
  // content is written.
  auto r = utils::write_file_atomic(dir / "file" / "sub" / "a.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Create dir " + (dir / "file" / "sub").string() + ": ", 0), 0u) << r.error();
  // A file cannot be renamed over a folder, so this write gets as far as its last step and fails
  // there.
  fs::create_directories(dir / "target.json");
  auto renamed = utils::write_file_atomic(dir / "target.json", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().rfind("Rename ", 0), 0u);
  EXPECT_NE(renamed.error().find(" -> " + (dir / "target.json").string() + ": "), std::string::npos);
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension(), e.path().filename() == "file" ? "" : e.path().extension());
  // The temporary file had already been written when the rename failed, so it must be removed on
  // the error path too.
  int tmp_files = 0;
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".tmp") ++tmp_files;
  EXPECT_EQ(tmp_files, 0);
}

TEST(AtomicWrite, StaleTemporarySiblingsAreRemovedAndNothingElse) {
  TempDir dir;
  struct Case {
    const char* name;
    int age_seconds;
    enum { File, Folder, Link } kind;
    bool removed;
  };
  // A file goes only if everything holds: a regular file, named with digits, a dash and digits
  // before ".tmp", and older than the limit. "info.12a-0.tmp" fails on the letter, and the folder
  // and the link fail on their kind despite fitting names.
  const Case cases[] = {
      {"info.1234-0.tmp", 3600, Case::File, true},    // left by an interrupted write
      {".env.5-6.tmp", 120, Case::File, true},        // target name starting with a dot
      {"info.1234-1.tmp", 10, Case::File, false},     // a write that may still be running
      {"notes.tmp", 3600, Case::File, false},         // not a name the writer makes
      {"info.12a-0.tmp", 3600, Case::File, false},
      {"info.json", 3600, Case::File, false},
      {"config.77-3.tmp", 3600, Case::Folder, false},
      {"link.1-2.tmp", 3600, Case::Link, false},
  };
  write_text(dir / "elsewhere.json", "kept");
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    if (c.kind == Case::Folder) fs::create_directory(path);
    if (c.kind == Case::Link) fs::create_symlink(dir / "elsewhere.json", path);
    if (c.kind == Case::File) write_text(path, "partial");
    // The link is left out because last_write_time follows it and would change elsewhere.json
    // instead.
    if (c.kind != Case::Link) fs::last_write_time(path, now - std::chrono::seconds(c.age_seconds));
  }
  fs::create_directories(dir / "below");
  write_text(dir / "below" / "info.1-1.tmp", "x");
  fs::last_write_time(dir / "below" / "info.1-1.tmp", now - std::chrono::hours(1));

  // With a limit of 60 seconds the ages 3600 and 120 are past it and 10 is not, which leaves the
  // two rows marked true.
  EXPECT_EQ(utils::remove_stale_temp_files(dir.path(), std::chrono::seconds(60)), 2u);
  // symlink_status looks at the link itself, so a removed link would be noticed even though its
  // target still exists.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
  EXPECT_EQ(read_text(dir / "elsewhere.json"), "kept");
  // The name and age would qualify, but the cleanup does not go into subfolders.
  EXPECT_TRUE(fs::exists(dir / "below" / "info.1-1.tmp"));
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(utils::remove_stale_temp_files(dir / "missing", std::chrono::seconds(60)), 0u);
}

// A line feed inside a message becomes a space, so one call makes exactly one line. An empty
// message still gets its time stamp.
TEST_F(WithAppData, LogLineFormat) {
  utils::append_app_log("first\nsecond");
  utils::append_app_log("");
  auto text = read_text(dir_ / "logs/app.log");
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] first second\n\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The log folder may vanish between two calls; the next call must make it again.
  fs::remove_all(dir_ / "logs");
  utils::append_app_log("again");
  EXPECT_TRUE(fs::exists(dir_ / "logs/app.log"));
}

TEST(AppLog, WithoutAppDataFolderWritesNothingToDisk) {
  // Every place a log could fall back to (home, the XDG folders, the working folder) points into
  // one empty folder, which must still be empty afterwards.
  TempDir root;
  ScopedEnv home("HOME", root.path().string());
  ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  ScopedEnv state("XDG_STATE_HOME", (root / "state").string());
  ScopedEnv cache("XDG_CACHE_HOME", (root / "cache").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
  ScopedEnv tmp("TMPDIR", (root / "tmp").string());
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the checks, while
  // the temporary folder still exists.
  fs::current_path(root.path());
  utils::reset_app_data_dir_for_tests();
  utils::append_app_log("stderr only");
  fs::current_path(cwd);
  std::vector<std::string> created;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) created.push_back(entry.path().string());
  EXPECT_TRUE(created.empty()) << created.front();
}

// Reading fills in the default URL in memory but leaves the mode empty and creates no file.
TEST_F(WithAppData, ConfigDefaultsWhenNoFile) {
  auto c = get_app_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->feedback_api_url, default_feedback_api_url());
  EXPECT_FALSE(c->pdf_figure_extraction_mode);
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  EXPECT_NE(default_feedback_api_url().find("/api/feedback"), std::string::npos);
}

TEST_F(WithAppData, ConfigFileContentsAfterSet) {
  // Although no field is given, the default URL is written: with no file yet, the set starts from
  // the defaults.
  ASSERT_TRUE(set_app_config(AppConfig{}));
  EXPECT_EQ(read_text(dir_ / "config.json"),
            "{\n  \"feedback_api_url\": \"" + default_feedback_api_url() + "\"\n}");
  // Fields left empty in the change keep their stored value, so the URL is still there next to the
  // new mode.
  AppConfig change;
  change.pdf_figure_extraction_mode = PdfFigureExtractionMode::RenderLayoutFigures;
  ASSERT_TRUE(set_app_config(change));
  EXPECT_EQ(read_text(dir_ / "config.json"), "{\n  \"feedback_api_url\": \"" + default_feedback_api_url() +
                                                 "\",\n  \"pdf_figure_extraction_mode\": \"renderLayoutFigures\"\n}");
  // A blank URL is stored as given. The default takes its place only when the config is read.
  AppConfig blank;
  blank.feedback_api_url = "  ";
  ASSERT_TRUE(set_app_config(blank));
  EXPECT_NE(read_text(dir_ / "config.json").find("\"feedback_api_url\": \"  \""), std::string::npos);
  EXPECT_EQ(get_app_config()->feedback_api_url, default_feedback_api_url());
  // Serializing alone adds no defaults; those come from the steps around it.
  EXPECT_EQ(serialize_app_config(AppConfig{}), "{}");
}

TEST_F(WithAppData, ConfigReadingRules) {
  struct Case {
    const char* text;
    const char* error_prefix;  // nullptr: reads
    const char* url;
  };
  // Unknown members are ignored, the URL is trimmed, and null counts as absent. A field given
  // twice is an error here, where a plain JSON parse would silently keep one of the two.
  const Case cases[] = {
      {"", "Invalid config JSON: ", nullptr},
      {"{\"feedback_api_url\": \"  https://x/api  \", \"other\": 1}", nullptr, "https://x/api"},
      {"{\"feedback_api_url\": null}", nullptr, nullptr},
      {"{\"pdf_figure_extraction_mode\": \"FullPage\"}", "Invalid config JSON: unknown variant `FullPage`", nullptr},
      {"{\"feedback_api_url\": 1}", "Invalid config JSON: invalid type", nullptr},
      {"{\"feedback_api_url\": \"a\", \"feedback_api_url\": \"b\"}",
       "Invalid config JSON: duplicate field `feedback_api_url`", nullptr},
      {"[]", "Invalid config JSON: invalid type: sequence", nullptr},
      {"{} x", "Invalid config JSON: ", nullptr},
  };
  for (const auto& c : cases) {
    write_text(dir_ / "config.json", c.text);
    auto r = get_app_config();
    if (c.error_prefix) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // A row that reads but names no URL expects the default.
      EXPECT_EQ(*r->feedback_api_url, c.url ? c.url : default_feedback_api_url());
    }
  }
  // An invalid file is replaced by the next set, holding only the fields given.
  write_text(dir_ / "config.json", "{oops");
  // Unlike a set with no file at all, this one does not bring in the default URL.
  AppConfig change;
  change.pdf_figure_extraction_mode = PdfFigureExtractionMode::Auto;
  ASSERT_TRUE(set_app_config(change));
  EXPECT_EQ(read_text(dir_ / "config.json"), "{\n  \"pdf_figure_extraction_mode\": \"auto\"\n}");
}

// A config.json that is a folder exists but cannot be read: the reader reports the system's error
// instead of trying to allocate the folder's apparent size.
TEST_F(WithAppData, ConfigThatIsAFolderFailsToRead) {
  fs::create_directories(dir_ / "config.json");
  auto r = get_app_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read config: Is a directory");
  AppConfig change;
  change.pdf_figure_extraction_mode = PdfFigureExtractionMode::Auto;
  // The set goes on after the failed read, as it does with invalid JSON. It then fails when the
  // new file is renamed over the folder, and the writer's message follows "Write config: ".
  auto st = set_app_config(change);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Write config: Rename ", 0), 0u) << st.error();
}

TEST(AppConfigPaths, FailsWithoutAppDataFolder) {
  // The reset makes the result independent of the tests that ran before.
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(get_app_config().error(), "App data directory not set");
  EXPECT_EQ(set_app_config(AppConfig{}).error(), "App data directory not set");
}

}  // namespace
}  // namespace papyrel::kernel

namespace papyrel::kernel {
namespace {

TEST(FigureExtractionMode, NameOrUnitObject) {
  using nlohmann::json;
  struct Case {
    json value;
    std::optional<PdfFigureExtractionMode> mode;  // none: refused
  };
  // A mode is either its exact name or an object with that name as its one member and null as the
  // value. Another value, a second member or different letter case is refused.
  const std::vector<Case> cases = {
      {"renderFullPage", PdfFigureExtractionMode::RenderFullPage},
      {"renderLayoutFigures", PdfFigureExtractionMode::RenderLayoutFigures},
      {json::object({{"auto", nullptr}}), PdfFigureExtractionMode::Auto},
      {json::object({{"renderFullPage", nullptr}}), PdfFigureExtractionMode::RenderFullPage},
      {json::object({{"auto", 1}}), std::nullopt},
      {json::object({{"AUTO", nullptr}}), std::nullopt},
      {json::object({{"auto", nullptr}, {"renderFullPage", nullptr}}), std::nullopt},
      {"Auto", std::nullopt},
      {5, std::nullopt},
  };
  for (const auto& c : cases) {
    PdfFigureExtractionMode mode = PdfFigureExtractionMode::Auto;
    auto st = decode_value(c.value, mode);
    EXPECT_EQ(static_cast<bool>(st), c.mode.has_value()) << c.value.dump();
    if (c.mode && st) {
      EXPECT_EQ(mode, *c.mode) << c.value.dump();
    }
  }
  PdfFigureExtractionMode mode{};
  // In the object form the key is reported as the unknown variant.
  EXPECT_EQ(decode_value(json::object({{"AUTO", nullptr}}), mode).error(),
            "unknown variant `AUTO`, expected one of `renderFullPage`, `renderLayoutFigures`, `auto`");
}

}  // namespace
}  // namespace papyrel::kernel
