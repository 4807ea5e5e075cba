// The cold start of template libraries: copies, libraries, selection, the pending file, the event,
// and the starts that must change nothing.
#include <gtest/gtest.h>

#include "cold_start/library_cold_start.h"
#include "cold_start_fixture.h"
#include "import/cold_start_files.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::cold_start {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_text;
using testing::write_text;

// Builds the list expected both in the pending file and in the event. ordered_json keeps insertion
// order, so name must be added before directory_path for the text comparison to hold. Starting
// from an explicit array makes an empty list print as [] and not as null.
ordered_json pending_json(const fs::path& app_data, const std::vector<std::string>& names) {
  ordered_json list = ordered_json::array();
  for (const auto& n : names) list.push_back({{"name", n}, {"directory_path", (app_data / "templates" / n).string()}});
  return list;
}

// Follows one installation through its first start, the hand-over of the pending list and a second
// start. The steps build on each other's files, so their order matters.
TEST_F(ColdStartTest, FirstStartCopiesCreatesSelectsAndHandsOver) {
  write_text(templates() / "template-b" / "papers" / "deep" / "b.pdf", "%PDF-1.4 b");
  write_text(templates() / "template-b" / ".notes", "hidden files are copied too");
  write_text(templates() / "template-a" / "a.pdf", "%PDF-1.4 a");
  write_text(templates() / "template-" / "z.pdf", "%PDF-1.4 z");  // the bare prefix is a template
  write_text(templates() / "Template-physics" / "p.pdf", "%PDF-1.4 p");
  write_text(templates() / "documents" / "Demo.txt", "demo");
  write_text(templates() / ".git" / "HEAD", "ref");  // a hidden folder is passed over
  write_text(templates() / "template-c.pdf", "a file directly in the root is ignored");

  ::testing::internal::CaptureStderr();
  // The second argument asks for the event; the libraries, the selection and the pending file are
  // checked alongside it.
  ASSERT_TRUE(ensure_cold_start_libraries(handle_, true));
  const std::string err = ::testing::internal::GetCapturedStderr();

  // This is sorted order, with the bare prefix before its longer forms. The folders were written
  // as b, a and then the bare prefix, so creation order can't produce it by accident.
  const std::vector<std::string> names = {"template-", "template-a", "template-b"};
  EXPECT_EQ(read_text(app_data() / "templates/template-b/papers/deep/b.pdf"), "%PDF-1.4 b");
  EXPECT_EQ(read_text(app_data() / "templates/template-b/.notes"), "hidden files are copied too");
  EXPECT_TRUE(fs::exists(app_data() / "templates/template-/z.pdf"));
  // The prefix match is case-sensitive: Template-physics with a capital T is refused just like
  // documents.
  for (const char* absent : {"Template-physics", "documents", ".git", "template-c.pdf"})
    EXPECT_FALSE(fs::exists(app_data() / "templates" / absent)) << absent;
  EXPECT_EQ(*store::list_library_names(), names);
  EXPECT_EQ(*store::get_selected_paper_libraries(), names);

  const ordered_json expected = pending_json(app_data(), names);
  EXPECT_EQ(read_text(app_data() / "cold_start_pending.json"), expected.dump());  // compact
  // The whole batch travels in one event, not one per library, and its payload equals the content
  // of the pending file.
  ASSERT_EQ(handle_.events.size(), 1u);
  EXPECT_EQ(handle_.events[0].first, "cold-start-import");
  EXPECT_EQ(handle_.events[0].second, expected);

  // The messages carry the name in the form Some("..."), quotes included. The empty list in the
  // last line shows that the existing libraries are read before new ones are made.
  for (const char* line : {"[cold_start] skip non-paper-template dir Some(\"Template-physics\") (not a bundled library)\n",
                           "[cold_start] skip non-paper-template dir Some(\"documents\") (not a bundled library)\n",
                           "[cold_start] skip hidden dir Some(\".git\") in templates root\n",
                           "[cold_start] ensure_cold_start_libraries: list_libraries() = []\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  EXPECT_NE(app_log().find("[cold_start] wrote pending for 3 library(ies)"), std::string::npos);

  // The interface collects the list once; then it is gone.
  auto collected = import::get_pending_cold_start_imports();
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(ordered_json(*collected), expected);
  EXPECT_FALSE(fs::exists(app_data() / "cold_start_pending.json"));
  // A second call finds no file and returns an empty list, not an error, so asking again is
  // harmless.
  EXPECT_TRUE(import::get_pending_cold_start_imports()->empty());

  // The next start finds the libraries and changes nothing.
  start();
  // start() resets the library state and the app-data folder setting but not the recorder, so
  // events of the first start would otherwise be counted again.
  handle_.events.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_cold_start_libraries(handle_, true));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[cold_start] skip (already have 3 library/ies)"),
            std::string::npos);
  EXPECT_TRUE(handle_.events.empty());
  EXPECT_FALSE(fs::exists(app_data() / "cold_start_pending.json"));
}

TEST_F(ColdStartTest, StartsThatSeedNothing) {
  // Each row sets up one obstacle. The first four must leave no event and no pending file; the
  // last is the exception in which seeding goes ahead although the pending file can't be written.
  struct Case {
    const char* what;
    std::function<void(ColdStartTest&)> arrange;
    std::string line;  // printed by the cold start
    bool event;
    std::vector<std::string> libraries;  // afterwards
  };
  const std::vector<Case> cases = {
      {"an existing library",
       [](ColdStartTest& t) {
         write_text(t.templates() / "template-a" / "a.pdf", "%PDF");
         // A failing ASSERT here leaves only the lambda, not the test, so the checks in the loop
         // would still run.
         ASSERT_TRUE(store::ensure_library("default"));
       },
       "[cold_start] skip (already have 1 library/ies)", false, {"default"}},
      {"the skip flag, even as a folder",
       [](ColdStartTest& t) {
         write_text(t.templates() / "template-a" / "a.pdf", "%PDF");
         // The flag counts by its presence at that path; neither its type nor its content matters.
         fs::create_directories(t.app_data() / "skip_template_library_cold_start.flag");
       },
       "[cold_start] skip template library reseed (user previously removed all libraries)", false, {}},
      {"no template folder in the root",
       [](ColdStartTest& t) {
         write_text(t.templates() / "documents" / "Demo.txt", "demo");
         write_text(t.templates() / "readme.txt", "x");
       },
       "[cold_start] no template subdirs found, skipping import", false, {}},
      {"every template already copied",
       [](ColdStartTest& t) {
         write_text(t.templates() / "template-a" / "a.pdf", "%PDF");
         // An empty folder at the destination is enough to count as already copied. The template
         // is then not registered as a library either, so the expected list is empty.
         fs::create_directories(t.app_data() / "templates" / "template-a");
       },
       "[cold_start] skip template template-a (already exists)", false, {}},
      {"a folder where the pending file goes: printed, the event still sent",
       [](ColdStartTest& t) {
         // This row has to stay last: the check after the loop tries to read the folder it leaves
         // behind.
         write_text(t.templates() / "template-a" / "a.pdf", "%PDF");
         fs::create_directories(t.app_data() / "cold_start_pending.json");
       },
       "[cold_start] write pending file failed: ", true, {"template-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole temp folder goes, database included, so start() must follow at once to recreate
    // app-data and open a new store before the row arranges its files.
    fs::remove_all(tmp_.path());
    start();
    handle_.events.clear();
    c.arrange(*this);
    ::testing::internal::CaptureStderr();
    auto st = ensure_cold_start_libraries(handle_, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An obstacle is not an error: in each row the call succeeds, and only the printed line tells
    // why nothing, or less, was done.
    ASSERT_TRUE(st) << st.error();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(handle_.events.size(), c.event ? 1u : 0u);
    EXPECT_EQ(*store::list_library_names(), c.libraries);
    if (!c.event) {
      EXPECT_FALSE(fs::is_regular_file(app_data() / "cold_start_pending.json"));
    }
  }
  // The pending folder of the last case cannot be read back.
  EXPECT_EQ(import::get_pending_cold_start_imports().error().rfind("Read pending: ", 0), 0u);
}

TEST_F(ColdStartTest, FailuresEndTheColdStart) {
  // No templates anywhere near the resource folder.
  auto missing = ensure_cold_start_libraries(handle_, true);
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
  // prefix test. The rest of the message holds paths that vary from run to run.
  EXPECT_EQ(missing.error().rfind("templates not found. Tried: resource_dir/templates: ", 0), 0u) << missing.error();

  // A folder name that is not UTF-8 stops the copy; templates copied before it stay.
  write_text(templates() / "template-a" / "a.pdf", "%PDF");
  // This needs a file system that accepts arbitrary bytes in names, as is usual on Linux.
  fs::create_directories(templates() / "template-\xFF");
  auto invalid = ensure_cold_start_libraries(handle_, true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid library dir name: None");
  // Neither a library nor an event exists after the error, although template-a is valid: one bad
  // name stops the start before anything is registered.
  EXPECT_TRUE(store::list_library_names()->empty());
  EXPECT_TRUE(handle_.events.empty());

  EXPECT_EQ(copy_dir_recursive(tmp_.path() / "nowhere", tmp_.path() / "to").error(),
            "Source is not a directory: " + (tmp_.path() / "nowhere").string());
  // This comes last because the calls above need the app-data folder to be set.
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(import::get_pending_cold_start_imports().error(), "App data directory not set");
  EXPECT_EQ(import::write_skip_cold_start_flag().error(), "App data directory not set");
}

TEST_F(ColdStartTest, PendingFileReading) {
  const std::string entry = R"({"name":"template-a","directory_path":"/d/a"})";
  struct Case {
    std::string text;
    // When set, the call must fail with a message starting like this, and names is not looked at.
    std::optional<std::string> error;  // prefix; else the names read
    std::vector<std::string> names;
    bool file_stays;
  };
  // Unknown members and member order don't matter, but each entry needs both fields exactly once.
  // A plain nlohmann parse would silently keep one of two equal keys, so the duplicate row guards
  // a check made on top of it. The last row is a valid entry without the surrounding array.
  const std::vector<Case> cases = {
      {"[]", std::nullopt, {}, false},
      {"[" + entry + "]", std::nullopt, {"template-a"}, false},
      {R"([{"directory_path":"/d","name":"x","extra":1}])", std::nullopt, {"x"}, false},
      {"not json", "Parse pending: ", {}, true},
      {R"([{"name":"x"}])", "Parse pending: missing field `directory_path`", {}, true},
      {R"([{"name":"x","name":"y","directory_path":"/d"}])", "Parse pending: duplicate field `name`", {}, true},
      {R"({"name":"x","directory_path":"/d"})", "Parse pending: ", {}, true},
  };
  const fs::path file = app_data() / "cold_start_pending.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Rows that fail leave their file in place, and this overwrites it for the next row.
    write_text(file, c.text);
    auto got = import::get_pending_cold_start_imports();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().rfind(*c.error, 0), 0u) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      std::vector<std::string> names;
      for (const auto& l : *got) names.push_back(l.name);
      EXPECT_EQ(names, c.names);
    }
    // The file is used up only by a successful read, an empty list included. After a parse error
    // it stays, so the list is not lost.
    EXPECT_EQ(fs::exists(file), c.file_stays);
  }
  // The last row fails and leaves its file, so it is removed by hand to reach the state without
  // one.
  fs::remove(file);
  EXPECT_TRUE(import::get_pending_cold_start_imports()->empty());
  EXPECT_FALSE(fs::exists(file));  // reading creates nothing

  ASSERT_TRUE(import::write_skip_cold_start_flag());
  EXPECT_EQ(read_text(app_data() / "skip_template_library_cold_start.flag"), "1");
}

}  // namespace
}  // namespace papyrel::cold_start
