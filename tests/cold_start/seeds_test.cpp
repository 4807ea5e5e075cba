// Seeds copied from the templates: the recommended writing search cache and the metadata of the
// chemistry template library (reached here with a small fixture: that library is not shipped).
#include <gtest/gtest.h>

#include "cold_start/library_cold_start.h"
#include "cold_start/seeds.h"
#include "cold_start_fixture.h"
#include "caches/file_stems.h"
#include "caches/writing_search_cache.h"
#include "support/temp_dir.h"

namespace papyrel::cold_start {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

TEST(SeedKey, TrimmedSortedUniqueJoinedByNul) {
  // Names are trimmed first, so " template-a " and "template-a" merge into one, and a lone tab
  // becomes empty and is dropped. The explicit length 21 is 10 + 1 + 10: without it the string
  // would end at the embedded NUL.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"template-b", "template-a"}, std::string("template-a\0template-b", 21)},
      {{" template-a ", "template-a", "\t"}, "template-a"},
      {{"  ", ""}, ""},
      {{}, ""},
  };
  for (const auto& [names, key] : cases) EXPECT_EQ(seed_key(names), key);
  // The key's older file name is the readable one a shipped seed carries.
  EXPECT_EQ(caches::plain_cache_file_stem(seed_key({"template-b", "template-a"})), "template-a_template-b");
  // A list of blank names gives an empty key, for which the readable stem falls back to a fixed
  // word instead of an empty file name.
  EXPECT_EQ(caches::plain_cache_file_stem(seed_key({" "})), "unknown");
}

TEST(ScrubSeedFilePaths, AbsolutePathsOfFilePathMembersOnly) {
  // The raw string still goes through JSON unescaping, so "\\\\server" is a value with two leading
  // backslashes and "\\single" one with a single backslash. Only the former counts as absolute,
  // next to a drive letter and a leading slash.
  json value = json::parse(R"({
    "items": [
      {"filePath": "C:\\Users\\me\\paper.pdf"},
      {"filePath": "/home/me/paper.pdf"},
      {"filePath": "\\\\server\\share\\p.pdf"},
      {"filePath": "papers/a.pdf"},
      {"filePath": 7},
      {"filePath": "  pdf.pdf  "},
      {"filePath": ""},
      {"filePath": "\\single\\backslash.pdf"},
      {"path": "/home/me/other.pdf", "nested": {"deeper": [{"filePath": " /abs.pdf "}]}}
    ],
    "b": 1, "a": 2
  })");
  // Blanks are ignored for the test but not removed from values that are kept: " /abs.pdf " is
  // replaced, while "  pdf.pdf  " stays as it is. Numbers, empty strings and other member names
  // are left alone, and the search goes down through nested objects and arrays. Keys come out
  // sorted because json, unlike ordered_json, orders them.
  scrub_seed_file_paths(value);
  EXPECT_EQ(value.dump(),
            R"({"a":2,"b":1,"items":[{"filePath":"pdf.pdf"},{"filePath":"pdf.pdf"},{"filePath":"pdf.pdf"},)"
            R"({"filePath":"papers/a.pdf"},{"filePath":7},{"filePath":"  pdf.pdf  "},{"filePath":""},)"
            R"({"filePath":"\\single\\backslash.pdf"},)"
            R"({"nested":{"deeper":[{"filePath":"pdf.pdf"}]},"path":"/home/me/other.pdf"}]})");
}

// The source folders lie under the templates and the destinations under app-data, so each test can
// change one side without touching the other.
class SeedTest : public ColdStartTest {
 protected:
  fs::path source_dir() const { return templates() / "writing_search_cache" / "recommended"; }
  fs::path dest_dir() const { return app_data() / "writing_search_results_cache" / "recommended"; }
  fs::path chemistry_source() const { return templates() / "library_metadata" / "template-chemistry"; }
  fs::path chemistry_dest() const { return app_data() / "libraries" / "template-chemistry"; }
  // Places the paper in the installed copy of the library, not in the templates: metadata is
  // seeded only when it is found there.
  void give_chemistry_sample_paper() const {
    write_text(app_data() / "templates" / "template-chemistry" / "s41467-025-58166-x.pdf", "%PDF-1.7 sample");
  }
};

TEST_F(SeedTest, RecommendedCacheForTheTemplateLibraries) {
  // The names are given in reverse; the key sorts them, so the order of the caller's list has no
  // effect on which file is found.
  const std::string key = seed_key({"template-b", "template-a"});
  // Shipped under the readable name; seeded under the name the cache command looks up first.
  write_text(source_dir() / "template-a_template-b.json",
             "{ \"z\": [ {\"filePath\": \"/build/machine/x.pdf\"} ],\n  \"a\": \"\xC3\xA9\" }");
  // A single name has no separator to replace, and the seeded file keeps the same name as the
  // shipped one, as the check on the destination below shows.
  write_text(source_dir() / "template-chemistry.json", R"({"filePath":"papers/c.pdf"})");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(seed_writing_search_cache(templates(), {"template-b", "template-a"}));
  ASSERT_TRUE(seed_writing_search_cache(templates(), {"template-chemistry"}));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const fs::path seeded = dest_dir() / (caches::cache_file_stem(key) + ".json");
  // The seed is parsed and written again rather than copied: spaces vanish, keys are sorted and
  // the build machine's path is replaced, while é stays as raw UTF-8 and is not escaped.
  EXPECT_EQ(read_text(seeded), "{\"a\":\"\xC3\xA9\",\"z\":[{\"filePath\":\"pdf.pdf\"}]}");
  EXPECT_EQ(read_text(dest_dir() / "template-chemistry.json"), R"({"filePath":"papers/c.pdf"})");
  // Reading back through the cache's own function with the same key proves that the seed lies
  // where later lookups expect it.
  EXPECT_EQ(*caches::read_writing_recommended_search_cache(key), read_text(seeded));
  EXPECT_NE(app_log().find("[cold_start] seeded writing search cache stem=" + caches::cache_file_stem(key)),
            std::string::npos);
  EXPECT_NE(err.find("[cold_start] seeded writing search cache: "), std::string::npos);

  // Never over an existing file, under either of its names.
  write_text(dest_dir() / "template-c.json", "the user's own");
  write_text(source_dir() / "template-c.json", "[]");
  // The time stamp also catches a rewrite that would put the same text back.
  const auto before = fs::last_write_time(dest_dir() / "template-c.json");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(seed_writing_search_cache(templates(), {"template-c"}));
  // The reverse order of the first call gives the same key, so this meets the file already seeded
  // and must succeed without replacing it.
  ASSERT_TRUE(seed_writing_search_cache(templates(), {"template-a", "template-b"}));
  const std::string skipped = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(dest_dir() / "template-c.json"), "the user's own");
  EXPECT_EQ(fs::last_write_time(dest_dir() / "template-c.json"), before);
  EXPECT_NE(skipped.find("[cold_start] skip writing search cache seed (already exists): " +
                         (dest_dir() / "template-c.json").string()),
            std::string::npos);
}

TEST_F(SeedTest, RecommendedCacheThatIsNotSeeded) {
  // An empty list returns at once: not even the destination folder is made.
  ASSERT_TRUE(seed_writing_search_cache(templates(), {}));
  EXPECT_FALSE(fs::exists(app_data() / "writing_search_results_cache"));

  ::testing::internal::CaptureStderr();
  // The bundled folder is checked before the destination is created, so a missing source leaves no
  // trace in app-data.
  ASSERT_TRUE(seed_writing_search_cache(templates(), {"template-a"}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[cold_start] skip writing search cache seed (no bundled dir at " +
                                                          source_dir().string() + ")"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dest_dir()));

  fs::create_directories(source_dir());
  ::testing::internal::CaptureStderr();
  // A list of blank names is not an empty list: it passes the early return, and only its key is
  // empty. That is why the expected message has two spaces before "at".
  ASSERT_TRUE(seed_writing_search_cache(templates(), {"  ", ""}));
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("[cold_start] no bundled writing search cache for key  at " +
                                                    (source_dir() / (caches::cache_file_stem("") + ".json")).string()),
      std::string::npos);
  EXPECT_TRUE(fs::is_directory(dest_dir()));  // made even when nothing is seeded

  write_text(source_dir() / "broken.json", "{not json");
  auto broken = seed_writing_search_cache(templates(), {"broken"});
  ASSERT_FALSE(broken);
  // The message names the bundled file ahead of the parser's own text. Parsing comes before
  // writing, so a broken seed leaves no file behind.
  EXPECT_EQ(broken.error().rfind("parse bundled writing search cache " + (source_dir() / "broken.json").string() + ": ", 0),
            0u)
      << broken.error();
  EXPECT_FALSE(fs::exists(dest_dir() / "broken.json"));
}

TEST_F(SeedTest, ChemistryLibraryMetadata) {
  const std::string labels = R"({"labels":["organic chemistry","catalysis"],"ts":1700000000})";
  // The entries cover the cases that matter: one without a rejection, one rejected with a time
  // stamp and one rejected without. No row here compares the written history with this text; the
  // next test looks at the alignment.
  const std::string history =
      R"({"k1":{"term":"catalyst","similarTerms":["catalysis"]},)"
      R"("k2":{"term":"ligand","similarTerms":[],"permanentReject":true,"judgedDomainTs":5},)"
      R"("k3":{"term":"yield","similarTerms":[],"permanentReject":true}})";
  const std::string rankings = R"({"journals":[{"name":"J. Chem.","percentile":90}]})";
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool sample_paper;
    std::vector<std::pair<std::string, std::string>> sources;   // file -> text in the chemistry source folder
    std::vector<std::pair<std::string, std::string>> existing;  // file -> text already at the destination
    std::optional<std::string> error;                           // part of the error, else the count
    // Counts files written by this call, not files present. With an existing history the count is
    // 2 although three files are there afterwards.
    std::uint32_t count;
    std::vector<std::string> written;  // destination files afterwards
  };
  // The files are handled in the order labels, history, rankings, and the first invalid one ends
  // the run without undoing earlier writes. So bad labels also block a valid history, whereas bad
  // rankings leave the labels already written in place.
  const std::vector<Case> cases = {
      {"another library gets nothing", {"template-physics"}, true, {{"domain_labels.json", labels}}, {}, std::nullopt,
       0, {}},
      {"no sample paper, nothing", {"template-chemistry"}, false, {{"domain_labels.json", labels}}, {}, std::nullopt,
       0, {}},
      {"three valid files", {"default", "template-chemistry"}, true,
       {{"domain_labels.json", labels}, {"history_keywords.json", history}, {"journal_rankings.json", rankings}}, {},
       std::nullopt, 3, {"domain_labels.json", "history_keywords.json", "journal_rankings.json"}},
      {"an existing history is kept", {"template-chemistry"}, true,
       {{"domain_labels.json", labels}, {"history_keywords.json", history}, {"journal_rankings.json", rankings}},
       {{"history_keywords.json", "mine"}}, std::nullopt, 2,
       {"domain_labels.json", "history_keywords.json", "journal_rankings.json"}},
      {"labels without a timestamp stop everything", {"template-chemistry"}, true,
       {{"domain_labels.json", R"({"labels":["x"],"ts":0})"}, {"history_keywords.json", history}},
       {}, "bundled domain labels must contain labels and a timestamp", 0, {}},
      {"empty labels", {"template-chemistry"}, true, {{"domain_labels.json", R"({"labels":[],"ts":3})"}}, {},
       "bundled domain labels must contain labels and a timestamp", 0, {}},
      {"an empty history", {"template-chemistry"}, true, {{"history_keywords.json", "{}"}}, {},
       "bundled history keywords must not be empty", 0, {}},
      {"a history entry without its terms", {"template-chemistry"}, true,
       {{"history_keywords.json", R"({"k":{"term":"x"}})"}}, {}, "parse bundled history keywords: ", 0, {}},
      {"rankings without journals keep what came before", {"template-chemistry"}, true,
       {{"domain_labels.json", labels}, {"journal_rankings.json", R"({"journals":[]})"}}, {},
       "bundled journal rankings must contain journals", 0, {"domain_labels.json"}},
      {"rankings as a bare array", {"template-chemistry"}, true, {{"journal_rankings.json", "[1]"}}, {},
       "bundled journal rankings must contain journals", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own empty installation; a file left from the previous row would count as
    // existing and be skipped.
    fs::remove_all(tmp_.path());
    start();
    if (c.sample_paper) give_chemistry_sample_paper();
    // Created even for rows that expect nothing, so that the library name or the missing paper is
    // what stops them and not an absent source folder.
    fs::create_directories(chemistry_source());
    for (const auto& [file, text] : c.sources) write_text(chemistry_source() / file, text);
    for (const auto& [file, text] : c.existing) write_text(chemistry_dest() / file, text);
    auto got = seed_library_metadata(templates(), app_data(), c.names);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(*c.error), std::string::npos) << got.error();
      // The error starts with the source path, up to the slash before the file name, so a reader
      // can see which bundled file is at fault.
      EXPECT_EQ(got.error().rfind("invalid bundled library metadata " + chemistry_source().string() + "/", 0), 0u)
          << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.count);
    }
    std::vector<std::string> present;
    // Entries with the extension .lock are left out, since the comparison with the expected list
    // is exact.
    if (fs::exists(chemistry_dest()))
      for (const auto& e : fs::directory_iterator(chemistry_dest()))
        if (e.path().extension() != ".lock") present.push_back(e.path().filename().string());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, c.written);
    // Existing files keep their text, even "mine", which is not JSON: with no labels problem in
    // that row, the old history is skipped rather than validated.
    for (const auto& [file, text] : c.existing) EXPECT_EQ(read_text(chemistry_dest() / file), text);
  }
}

// Runs the seeding three times on one installation: without labels, with fresh labels and with
// damaged ones. The history file is deleted between runs, because an existing one would be
// skipped.
TEST_F(SeedTest, HistoryAlignedWithTheLabelsSeededBeforeIt) {
  give_chemistry_sample_paper();
  const std::string history = R"({"k1":{"term":"catalyst","similarTerms":["catalysis"],"judgedDomainTs":1},)"
                              R"("k2":{"term":"ligand","similarTerms":[],"permanentReject":true,"judgedDomainTs":5},)"
                              R"("k3":{"term":"yield","similarTerms":[],"permanentReject":true}})";
  write_text(chemistry_source() / "history_keywords.json", history);

  // Without labels at the destination the history is the source text byte for byte.
  ASSERT_EQ(*seed_library_metadata(templates(), app_data(), {"template-chemistry"}), 1u);
  EXPECT_EQ(read_text(chemistry_dest() / "history_keywords.json"), history);

  fs::remove(chemistry_dest() / "history_keywords.json");
  write_text(chemistry_source() / "domain_labels.json", R"({"labels":["chemistry"],"ts":1700000000})");
  ::testing::internal::CaptureStderr();
  // Both files are new in this run. The labels have to be written first, because the history takes
  // its time stamp from the labels at the destination.
  ASSERT_EQ(*seed_library_metadata(templates(), app_data(), {"template-chemistry"}), 2u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string aligned = read_text(chemistry_dest() / "history_keywords.json");
  // Alignment means parsing and writing again, so the text now differs in layout from the source,
  // unlike in the run without labels.
  EXPECT_NE(aligned.find("\n  \""), std::string::npos);  // pretty, two-space indent
  const json j = json::parse(aligned);
  // k1 starts with 1 and receives the ts of the labels, 1700000000. Entries with permanentReject
  // are passed over, so k2 keeps its 5 and k3 doesn't gain the member at all.
  EXPECT_EQ(j["k1"]["judgedDomainTs"], 1700000000);
  EXPECT_EQ(j["k2"]["judgedDomainTs"], 5);  // rejected for good: untouched
  EXPECT_FALSE(j["k3"].contains("judgedDomainTs"));
  EXPECT_EQ(j["k1"]["similarTerms"], json({"catalysis"}));
  const auto labels_line = err.find("[cold_start] seeded library metadata: " +
                                    (chemistry_source() / "domain_labels.json").string());
  const auto history_line = err.find("[cold_start] seeded library metadata: " +
                                     (chemistry_source() / "history_keywords.json").string());
  ASSERT_NE(labels_line, std::string::npos) << err;
  // The position of the two messages in the captured output proves the order of the writes.
  EXPECT_LT(labels_line, history_line);
  EXPECT_NE(app_log().find("[cold_start] seeded 2 bundled library metadata file(s)"), std::string::npos);

  // A broken labels file already at the destination stops the history.
  fs::remove(chemistry_dest() / "history_keywords.json");
  // The valid labels in the templates don't help here: an existing destination file is not
  // replaced, so the damaged one is what the history step reads.
  write_text(chemistry_dest() / "domain_labels.json", "{broken");
  auto broken = seed_library_metadata(templates(), app_data(), {"template-chemistry"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("parse destination domain labels " + (chemistry_dest() / "domain_labels.json").string(), 0),
            0u)
      << broken.error();
  EXPECT_FALSE(fs::exists(chemistry_dest() / "history_keywords.json"));
}

TEST_F(SeedTest, ColdStartSeedsTheChemistryTemplateOnFirstRunAndTopsItUpLater) {
  write_text(templates() / "template-chemistry" / "s41467-025-58166-x.pdf", "%PDF-1.7 sample");
  write_text(chemistry_source() / "domain_labels.json", R"({"labels":["chemistry"],"ts":9})");
  // Journal entries are not looked into; a list with one number passes because it is not empty.
  write_text(chemistry_source() / "journal_rankings.json", R"({"journals":[1]})");
  // Nothing is put into app-data by hand here. The sample paper gets there through the copy of the
  // template, so the metadata can be seeded in the same start only after that copy.
  ASSERT_TRUE(ensure_cold_start_libraries(handle_, false));
  EXPECT_TRUE(handle_.events.empty());  // the event only when asked for
  EXPECT_TRUE(fs::exists(chemistry_dest() / "domain_labels.json"));
  EXPECT_TRUE(fs::exists(chemistry_dest() / "journal_rankings.json"));

  // A later start with the library in place writes back a file the user deleted.
  fs::remove(chemistry_dest() / "journal_rankings.json");
  // Only the state in memory is renewed; the library and its folder stay, so the next call meets
  // an existing library.
  start();
  ASSERT_TRUE(ensure_cold_start_libraries(handle_, true));
  // Having a library ends the import of templates but not the seeding of metadata, which runs on
  // later starts too and fills in just what is missing.
  EXPECT_TRUE(fs::exists(chemistry_dest() / "journal_rankings.json"));
  EXPECT_TRUE(handle_.events.empty());

  // A copy without its sample paper (here a folder of that name) gets nothing.
  fs::remove(chemistry_dest() / "journal_rankings.json");
  fs::remove(app_data() / "templates/template-chemistry/s41467-025-58166-x.pdf");
  // With a folder in the paper's place, a check for mere existence would still pass, so this shows
  // that a regular file is required.
  fs::create_directories(app_data() / "templates/template-chemistry/s41467-025-58166-x.pdf");
  start();
  // A missing paper is no failure: the start succeeds and simply leaves the deleted rankings file
  // absent.
  ASSERT_TRUE(ensure_cold_start_libraries(handle_, true));
  EXPECT_FALSE(fs::exists(chemistry_dest() / "journal_rankings.json"));
}

}  // namespace
}  // namespace papyrel::cold_start
