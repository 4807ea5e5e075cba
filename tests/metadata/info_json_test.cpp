// info.json: exact bytes written, strict and lenient reading, and the per-library rewrite.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "metadata/metadata.h"

namespace papyrel::metadata {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Compares the text form of info.json with whole expected strings, then checks the functions that
// read and rewrite the file on disk. Tests without a fixture work in memory: they serialise
// records, parse texts and compare error messages. Tests on the LibraryInfoJson fixture point the
// app-data folder at a temporary one, put a file in a library's folder, call a read or rewrite and
// look at the result. An update passes the entries to a callback, whose bool says whether to write
// and whose error goes back to the caller. Two tests run threads and forked processes on one file,
// to show that simultaneous rewrites lose no entry.
TEST(InfoJsonText, OneEntryWithoutAbstractHasSixLines) {
  InfoJsonEntries entries;
  // The quote, the backslash, the control character and the newline must come out escaped, while
  // the slash and the é are written as they are. The space after \x01 matters: C++ would take a
  // hex digit there into the escape.
  entries["papers/a.pdf"].title = "A \"quoted\" title\\ with / and \x01 and é\n";
  // An unset abstract is written as null, while the other unset members are left out. The text
  // ends at the closing brace with no newline.
  EXPECT_EQ(serialize_info_json(entries),
            "{\n  \"papers/a.pdf\": {\n    \"title\": \"A \\\"quoted\\\" title\\\\ with / and \\u0001 and é\\n\",\n"
            "    \"abstract\": null\n  }\n}");
  EXPECT_EQ(serialize_info_json({}), "{}");
}

// Sets all 17 members that the array form of a record counts, and leaves other_members empty, so
// the expected text below shows the place of each known member.
DocumentSummary full_entry() {
  DocumentSummary e;
  e.title = "T";
  e.abstract = "A";
  e.doi = "10.1/x";
  // This is the largest 64-bit unsigned value. A detour through a double would round it up to
  // 18446744073709551616 and change the digits.
  e.cited_by_count = 18446744073709551615ull;
  e.publication_date = "2020-01-02";
  e.journal = "J";
  // A whole number in a floating-point member must keep its fraction and print as 1.0, not 1.
  e.journal_field_percentile = 1.0;
  e.journal_rank_in_library = 4294967295u;
  // One author lacks the given name and the other the family name, so each optional name is seen
  // both written and left out.
  e.authors = std::vector<CitationAuthor>{{"Ada L", "L", std::nullopt}, {"Bo", std::nullopt, "B"}};
  e.publication_year = -12;
  e.volume = "3";
  e.pages = "1-2";
  e.metadata_source = "doi";
  e.match_confidence = 0.1;
  e.pmid = "1";
  e.pmcid = "PMC1";
  e.mesh_terms = {"x", "y"};
  return e;
}

TEST(InfoJsonText, AllFieldsInOrder) {
  const std::string expected = R"({
  "k": {
    "title": "T",
    "abstract": "A",
    "doi": "10.1/x",
    "cited_by_count": 18446744073709551615,
    "publication_date": "2020-01-02",
    "journal": "J",
    "journal_field_percentile": 1.0,
    "journal_rank_in_library": 4294967295,
    "authors": [
      {
        "display_name": "Ada L",
        "family_name": "L"
      },
      {
        "display_name": "Bo",
        "given_name": "B"
      }
    ],
    "publication_year": -12,
    "volume": "3",
    "pages": "1-2",
    "metadata_source": "doi",
    "match_confidence": 0.1,
    "pmid": "1",
    "pmcid": "PMC1",
    "mesh_terms": [
      "x",
      "y"
    ]
  }
})";
  InfoJsonEntries entries{{"k", full_entry()}};
  const std::string text = serialize_info_json(entries);
  EXPECT_EQ(text, expected);
  auto back = parse_info_json(text);
  ASSERT_TRUE(back) << back.error();
  // Writing the parsed entries again checks all members at once: one that the reader dropped or
  // rounded would change the text.
  EXPECT_EQ(serialize_info_json(*back), expected);
}

// An empty list and an unset one differ: empty authors are written as [], unset authors have no
// line. NaN has no JSON form, so it becomes null.
TEST(InfoJsonText, EmptyAuthorsAndNonFiniteFloat) {
  DocumentSummary e;
  e.title = "T";
  e.authors = std::vector<CitationAuthor>{};
  e.journal_field_percentile = std::nan("");
  const std::string text = serialize_info_json({{"k", e}});
  EXPECT_EQ(text,
            "{\n  \"k\": {\n    \"title\": \"T\",\n    \"abstract\": null,\n    \"journal_field_percentile\": null,\n"
            "    \"authors\": []\n  }\n}");
  auto back = parse_info_json(text);
  ASSERT_TRUE(back) << back.error();
  // The round trip is lossy here: the null written for NaN reads back as an unset member.
  EXPECT_FALSE(back->at("k").journal_field_percentile.has_value());
  EXPECT_TRUE(back->at("k").authors.has_value());
}

// An unknown member or an integer in a floating-point member is accepted. "Invalid type" reports
// the wrong kind of value, and "invalid value" an integer outside the member's range.
TEST(InfoJsonRead, StrictRules) {
  struct Case {
    std::string text;
    std::string error_start;  // empty: reading succeeds
  };
  // The range cases sit one past the limit: 4294967296 is 2^32 and 2147483648 is 2^31. 1e3 is
  // refused for cited_by_count although it is whole, because its exponent makes it floating point,
  // shown as 1000.0. An entry may also be an array in member order, but a short one such as ["x",
  // null] is refused.
  const std::vector<Case> cases = {
      {R"({"a": {"title": "x", "other": {"deep": [1, 2]}}})", ""},
      {R"({"a": {"title": "x", "cited_by_count": 0, "journal_field_percentile": 3}})", ""},
      {R"({"a": ["x", null, null, null, null, null, null, null, null, null, null, null, null, null, null, null]})", ""},
      {R"({"a": {"abstract": "x"}})", "missing field `title`"},
      {R"({"a": {"title": null}})", "invalid type: null, expected a string"},
      {R"({"a": {"title": "x", "title": "y"}})", "duplicate field `title`"},
      {R"({"a": {"title": "x", "cited_by_count": 12.0}})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"a": {"title": "x", "cited_by_count": 1e3}})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"a": {"title": "x", "cited_by_count": "12"}})", "invalid type: string \"12\", expected u64"},
      {R"({"a": {"title": "x", "cited_by_count": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"a": {"title": "x", "journal_rank_in_library": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"a": {"title": "x", "publication_year": 2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"a": {"title": "x", "doi": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"a": {"title": "x", "mesh_terms": null}})", "invalid type: null, expected a sequence"},
      {R"({"a": {"title": "x", "authors": [{"family_name": "y"}]}})", "missing field `display_name`"},
      {R"({"a": ["x", null]})", "invalid length 2, expected struct DocumentSummary with 17 elements"},
      {R"({"a": 5})", "invalid type: integer `5`, expected struct DocumentSummary"},
      {R"([1])", "invalid type: sequence, expected a map"},
      {R"({"a": {"title": "x"}} x)", "trailing characters"},
      {R"({"a": {"title": "x"})", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_info_json(c.text);
    if (c.error_start.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      // A fatal check ends the whole test, not just this case, so the lines below can rely on
      // there being an error.
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, because the position follows the message; the next check looks
      // for that position.
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << " -> " << r.error();
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  auto located = parse_info_json("{\n  \"a\": {\n    \"title\": 7\n  }\n}", "DocumentSummaryRead");
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error(), "invalid type: integer `7`, expected a string at line 3 column 14");
}

// A key repeated at the top level replaces the earlier entry, whereas a member repeated inside an
// entry is an error for the strict reader.
TEST(InfoJsonRead, LaterDuplicateKeyWinsAndLenientTitle) {
  auto r = parse_info_json(R"({"a": {"title": "one"}, "a": {"title": "two"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").title, "two");

  // The lenient reader takes null and missing members as unset, even the title. The last check
  // shows that the strict reader refuses the same entry b.
  auto lenient = parse_info_json_lenient(R"({"a": {"title": null, "mesh_terms": null}, "b": {"abstract": "x"}})");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_FALSE(lenient->at("a").title.has_value());
  EXPECT_FALSE(lenient->at("a").mesh_terms.has_value());
  EXPECT_EQ(lenient->at("b").abstract, "x");
  EXPECT_FALSE(parse_info_json(R"({"b": {"abstract": "x"}})"));
}

TEST(InfoJsonRecords, AuthorJsonForms) {
  // ordered_json keeps the order in which members were added. Plain nlohmann::json sorts them by
  // name, which would put abstract before title in the entry below.
  nlohmann::ordered_json j;
  to_json(j, CitationAuthor{"Ada L", std::nullopt, "Ada"});
  EXPECT_EQ(j.dump(), R"({"display_name":"Ada L","given_name":"Ada"})");
  CitationAuthor a;
  // The array form is read by position: display name, family name, given name. The null in the
  // middle leaves the family name unset.
  ASSERT_TRUE(decode_value(nlohmann::json::parse(R"(["X", null, "Y"])"), a));
  EXPECT_EQ(a, (CitationAuthor{"X", std::nullopt, "Y"}));
  EXPECT_EQ(decode_value(nlohmann::json::parse(R"({"family_name": "Y"})"), a).error(), "missing field `display_name`");
  // A one-element array is refused rather than filled up with unset names.
  EXPECT_FALSE(decode_value(nlohmann::json::parse(R"(["X"])"), a));

  nlohmann::ordered_json entry;
  DocumentSummary e;
  e.title = "T";
  e.mesh_terms = {"m"};
  to_json(entry, e);
  EXPECT_EQ(entry.dump(), R"({"title":"T","abstract":null,"mesh_terms":["m"]})");
}

// Googletest builds a new fixture object for each test, so every test starts with its own app-data
// folder and no library in it.
class LibraryInfoJson : public ::testing::Test {
 protected:
  void SetUp() override { utils::set_app_data_dir(dir_.path()); }
  // The folder is a setting outside the fixture, so it has to be put back. TearDown runs before
  // dir_ is destroyed, so the setting does not outlive the folder object it came from.
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  // Spells the path out by hand instead of asking the code under test, so a change of the folder
  // layout shows up as a failure.
  std::filesystem::path info_path(const std::string& library) { return dir_.path() / "libraries" / library / "info.json"; }
  TempDir dir_;
};

TEST_F(LibraryInfoJson, FirstImportCreatesTheFileThenReplacesWholeEntries) {
  DocumentSummary first;
  first.title = "Paper";
  // Neither the library folder nor the file exists yet; the write has to create both.
  auto path = write_library_info_json("lib", "sub/a.pdf", first);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, info_path("lib"));
  EXPECT_EQ(read_text(*path), "{\n  \"sub/a.pdf\": {\n    \"title\": \"Paper\",\n    \"abstract\": null\n  }\n}");

  // An enriched entry's record is replaced as a whole on re-import; every entry keeps the members
  // the record does not know.
  write_text(*path, R"({"sub/a.pdf": {"title": "Paper", "doi": "10.1/x", "extra": 1},
                        "b.pdf": {"title": "B", "cited_by_count": 3, "extra": true}})");
  DocumentSummary again;
  again.title = "Paper";
  again.abstract = "Text";
  ASSERT_TRUE(write_library_info_json("lib", "sub/a.pdf", again));
  // The doi is gone because the new record has none, while extra stays and moves behind the known
  // members. b.pdf was not touched by the caller, yet it is laid out anew, gains "abstract": null
  // and comes first, because the keys are sorted.
  EXPECT_EQ(read_text(*path),
            "{\n  \"b.pdf\": {\n    \"title\": \"B\",\n    \"abstract\": null,\n    \"cited_by_count\": 3,\n"
            "    \"extra\": true\n  },\n"
            "  \"sub/a.pdf\": {\n    \"title\": \"Paper\",\n    \"abstract\": \"Text\",\n    \"extra\": 1\n  }\n}");
}

TEST_F(LibraryInfoJson, MembersTheRecordDoesNotKnowSurviveEveryRewrite) {
  // Nested members keep their order and layout; a member given twice keeps the later value.
  const auto path = info_path("lib");
  std::filesystem::create_directories(path.parent_path());
  write_text(path, R"({"a.pdf": {"note": {"z": 1, "a": [true, null]}, "title": "A", "tag": "x", "tag": "y"},
                       "b.pdf": {"title": "B", "ui": {"pinned": true}}})");
  DocumentSummary entry;
  entry.title = "New";
  // The caller's own value for an unknown member wins over the file's: tag becomes "mine", not
  // "y". The caller's members come first, then those found only in the file, so tag precedes note.
  entry.other_members = {{"tag", "mine"}};
  ASSERT_TRUE(write_library_info_json("lib", "a.pdf", entry));
  const std::string expected =
      "{\n  \"a.pdf\": {\n    \"title\": \"New\",\n    \"abstract\": null,\n    \"tag\": \"mine\",\n"
      "    \"note\": {\n      \"z\": 1,\n      \"a\": [\n        true,\n        null\n      ]\n    }\n  },\n"
      "  \"b.pdf\": {\n    \"title\": \"B\",\n    \"abstract\": null,\n    \"ui\": {\n      \"pinned\": true\n    }\n  }\n}";
  EXPECT_EQ(read_text(path), expected);

  // The general rewrite keeps them too, and the text reads back to the same bytes.
  ASSERT_TRUE(update_library_info_json("lib", [](InfoJsonEntries& entries) -> Result<bool> {
    // Returning true asks for the file to be written. at() throws for a missing key, so a b.pdf
    // lost by the earlier write would not go unnoticed.
    entries.at("b.pdf").cited_by_count = 2;
    return true;
  }));
  auto back = parse_info_json(read_text(path));
  ASSERT_TRUE(back) << back.error();
  // Only ui counts as an other member; title and the new count belong to the record.
  EXPECT_EQ(back->at("b.pdf").other_members.size(), 1u);
  EXPECT_EQ(serialize_info_json(*back), read_text(path));
  EXPECT_NE(read_text(path).find("\"cited_by_count\": 2,\n    \"ui\": {"), std::string::npos);
}

// A rewrite that cannot read the old file must fail before it writes, or the entries in it would
// be lost.
TEST_F(LibraryInfoJson, BrokenFileIsLeftUntouched) {
  const std::string broken = R"({"a.pdf": {"abstract": "no title"}})";
  write_text(info_path("lib"), broken);
  DocumentSummary e;
  e.title = "New";
  auto r = write_library_info_json("lib", "n.pdf", e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Parse info.json: missing field `title`")) << r.error();
  EXPECT_EQ(read_text(info_path("lib")), broken);

  // The byte 0xff cannot occur in UTF-8, so this fails while the file is read, before parsing;
  // hence "Read" and not "Parse" in the message.
  write_text(info_path("lib"), "{\"a.pdf\": {\"title\": \"\xff\"}}");
  r = write_library_info_json("lib", "n.pdf", e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Read info.json: ")) << r.error();
}

// Every caller's rewrite goes through one reader and one writer: a change to the readable entries
// writes them in the exact layout, and everything else in the file comes back as it was.
TEST_F(LibraryInfoJson, EnrichmentRewriteKeepsWhatItCannotRead) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // the file after the rewrite, or the start of the error
    bool fails = false;
  };
  // An entry with a fault keeps even its double space after the colon, while readable entries
  // around it are laid out anew and the keys sorted. In the repeated-key case the unreadable [1]
  // replaces the readable b.pdf before it. In \xc3\x28 the first byte opens a two-byte character
  // and the second cannot continue it.
  const std::vector<Case> cases = {
      {"unknown members keep their nested order",
       R"({"a.pdf": {"note": {"z": 1, "a": [true, {"y": 2, "b": 3}]}, "title": "A", "tag": "x", "tag": "y"}})",
       "{\n  \"a.pdf\": {\n    \"title\": \"A\",\n    \"abstract\": null,\n    \"cited_by_count\": 7,\n"
       "    \"note\": {\n      \"z\": 1,\n      \"a\": [\n        true,\n        {\n          \"y\": 2,\n"
       "          \"b\": 3\n        }\n      ]\n    },\n    \"tag\": \"y\"\n  }\n}"},
      {"entries that do not read as records stay byte for byte",
       "{\"bad.pdf\": {\"abstract\":  \"no title\"},\n \"dup.pdf\": {\"title\": \"D\", \"title\": \"E\"},"
       " \"num.pdf\": 5, \"x.pdf\": {\"title\": \"X\", \"cited_by_count\": \"3\"}, \"ok.pdf\": {\"title\": \"O\"}}",
       "{\n  \"bad.pdf\": {\"abstract\":  \"no title\"},\n  \"dup.pdf\": {\"title\": \"D\", \"title\": \"E\"},\n"
       "  \"num.pdf\": 5,\n  \"ok.pdf\": {\n    \"title\": \"O\",\n    \"abstract\": null,\n"
       "    \"cited_by_count\": 7\n  },\n  \"x.pdf\": {\"title\": \"X\", \"cited_by_count\": \"3\"}\n}"},
      {"a key given twice keeps the later entry, readable or not",
       R"({"a.pdf": {"title": "one"}, "b.pdf": {"title": "B"}, "a.pdf": {"title": "two"}, "b.pdf": [1]})",
       "{\n  \"a.pdf\": {\n    \"title\": \"two\",\n    \"abstract\": null,\n    \"cited_by_count\": 7\n  },\n"
       "  \"b.pdf\": [1]\n}"},
      {"an empty object", "{}", "{}"},
      {"text that is not UTF-8", "{\"a.pdf\": {\"title\": \"\xc3\x28\"}}",
       "Failed to read info.json: stream did not contain valid UTF-8", true},
      {"an empty file", "", "Failed to parse info.json: EOF while parsing a value at line 1 column 0", true},
      {"a file that is not an object", "[{\"title\": \"A\"}]",
       "Failed to parse info.json: invalid type: sequence, expected a map", true},
      {"a file cut short", R"({"a.pdf": {"title": "A"}, "b.pdf": {"ti)", "Failed to parse info.json: ", true},
  };
  const auto path = info_path("lib");
  std::filesystem::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    // The document holds unreadable entries too, and those have no record, so the callback must
    // test for one before setting the count.
    auto written = update_info_json_file(path, [](InfoJsonDocument& document) -> Result<bool> {
      for (auto& [key, entry] : document)
        if (entry.record) entry.record->cited_by_count = 7;
      return true;
    });
    if (c.fails) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().starts_with(c.expected)) << written.error();
      // A refused file must be left exactly as it was.
      EXPECT_EQ(read_text(path), c.text);
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(path), c.expected);
    // The written file reads back to the same bytes.
    auto again = parse_info_json_document(read_text(path));
    // Parsing the result as a document, not as strict entries, is needed because some expected
    // texts still hold entries the strict reader refuses.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(serialize_info_json_document(*again), c.expected);
  }
}

// The import refuses a file it cannot read whole and names the fault's place in the file; the
// enrichment carries the entry and names the place inside the entry, as its log line shows it.
TEST_F(LibraryInfoJson, UnreadableEntryRefusedByTheImportCarriedByTheEnrichment) {
  const std::string text = "{\n  \"ok.pdf\": {\"title\": \"O\"},\n  \"bad.pdf\": {\"title\": 7}\n}";
  write_text(info_path("lib"), text);
  DocumentSummary e;
  e.title = "New";
  // The new entry has nothing to do with bad.pdf, yet one unreadable entry makes the import refuse
  // the whole file.
  auto imported = write_library_info_json("lib", "n.pdf", e);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "Parse info.json: invalid type: integer `7`, expected a string at line 3 column 24");
  EXPECT_EQ(read_library_info_json("lib").error(), imported.error());
  EXPECT_EQ(read_text(info_path("lib")), text);

  auto document = read_info_json_document(info_path("lib"));
  ASSERT_TRUE(document) << document.error();
  EXPECT_FALSE(document->at("bad.pdf").record);
  EXPECT_EQ(document->at("bad.pdf").fault, "invalid type: integer `7`, expected a string at line 1 column 11");
  EXPECT_EQ(document->at("bad.pdf").text, "{\"title\": 7}");
  EXPECT_EQ(document->at("ok.pdf").record->title, "O");

  // The citation listing judges the unreadable entry on its title and count alone.
  write_text(info_path("lib"), R"({"a.pdf": {"title": "A", "x": {"y": 1}}, "b.pdf": {"title": ["B"]},
                                    "c.pdf": {"title": "C", "title": "C2", "cited_by_count": 1.5}})");
  // b.pdf is left out because its title is an array. c.pdf is listed although the strict reader
  // would refuse it: both its titles are strings, and 1.5 does not pass as a citation count.
  EXPECT_EQ(read_info_json_citation_counts("lib"), (std::vector<std::string>{"a.pdf", "c.pdf"}));
  write_text(info_path("lib"), "");
  EXPECT_TRUE(read_info_json_citation_counts("lib").error().starts_with("Parse info.json: "));
  write_text(info_path("lib"), "{\"a.pdf\": {\"title\": \"\xff\"}}");
  EXPECT_EQ(read_info_json_citation_counts("lib").error(), "Read info.json: stream did not contain valid UTF-8");
}

// The name is checked before anything on disk is touched, so the last check finds that not even
// the libraries folder was created.
TEST_F(LibraryInfoJson, NameErrorsComeFirst) {
  DocumentSummary e;
  EXPECT_EQ(write_library_info_json("../x", "k", e).error(), "Invalid library name for path: ../x");
  EXPECT_EQ(read_info_json_citation_counts("a/..").error(), "Invalid library name for path: a/..");
  EXPECT_EQ(write_library_info_json("  ", "k", e).error(), "Library name cannot be empty");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "libraries"));
}

// Each write reads the whole file, adds one entry and writes it back. Without a lock around those
// steps, two writers could start from the same text and the later one would drop the other's
// entry.
TEST_F(LibraryInfoJson, ConcurrentWritersKeepEveryEntry) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int k = 0; k < kPerThread; ++k) {
        DocumentSummary e;
        e.title = "T";
        // Keys such as "3-17" differ between threads, so a short count at the end means a lost
        // entry and not an overwritten one. A failed ASSERT here leaves only this thread's
        // function.
        ASSERT_TRUE(write_library_info_json("lib", std::to_string(t) + "-" + std::to_string(k), e));
      }
    });
  // An enrichment-style update running at the same time.
  threads.emplace_back([] {
    for (int k = 0; k < kPerThread; ++k)
      ASSERT_TRUE(update_library_info_json("lib", [&](InfoJsonEntries& entries) -> Result<bool> {
        entries["enriched-" + std::to_string(k)].title = "E";
        return true;
      }));
  });
  for (auto& th : threads) th.join();
  auto all = read_library_info_json("lib");
  ASSERT_TRUE(all) << all.error();
  // Eight threads with 25 entries each, plus 25 enriched ones, make 225.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kPerThread + kPerThread));
  // No temporary files are left beside it, only its lock file.
  std::vector<std::string> files;
  for (auto& f : std::filesystem::directory_iterator(info_path("lib").parent_path()))
    if (f.is_regular_file()) files.push_back(f.path().filename().string());
  // The directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"info.json", "info.json.lock"}));
}

// Two windows on one app-data folder: processes that import (add entries) while another removes
// entries keep every added entry, and no removed one comes back.
TEST_F(LibraryInfoJson, WritersInSeveralProcessesKeepEveryEntry) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 30;
  constexpr int kRemoved = 30;
  for (int k = 0; k < kRemoved; ++k) {
    DocumentSummary e;
    e.title = "Old";
    ASSERT_TRUE(write_library_info_json("lib", "old-" + std::to_string(k), e));
  }
  auto run_child = [](const std::function<bool()>& body) {
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the fixture's destructors or the rest of the
    // test run. The parent sees only the exit status, so the bodies return a bool instead of using
    // test macros.
    if (child == 0) ::_exit(body() ? 0 : 1);
    return child;
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(run_child([w] {
      for (int k = 0; k < kPerWriter; ++k) {
        DocumentSummary e;
        e.title = "New";
        if (!write_library_info_json("lib", std::to_string(w) + "-" + std::to_string(k), e)) return false;
      }
      return true;
    }));
  }
  children.push_back(run_child([] {
    for (int k = 0; k < kRemoved; ++k) {
      auto removed = update_library_info_json("lib", [k](InfoJsonEntries& entries) -> Result<bool> {
        // Erasing reports whether the key was there, so the file is written only if an entry went
        // away.
        return entries.erase("old-" + std::to_string(k)) > 0;
      });
      // This tests whether the call failed, not the bool it carries: a result holding false still
      // counts as success.
      if (!removed) return false;
    }
    return true;
  }));
  for (const pid_t child : children) {
    // fork gives -1 on failure, and waitpid with -1 would wait for any child, so this check has to
    // come first.
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = read_library_info_json("lib");
  ASSERT_TRUE(all) << all.error();
  // Three writers with 30 entries each leave 90. All 30 old entries must be gone, so one brought
  // back by a writer's stale copy would raise the count.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& [key, entry] : *all) EXPECT_EQ(entry.title, "New") << key;
}

TEST_F(LibraryInfoJson, UpdateThatChangesNothingWritesNothing) {
  // The callback runs even though no file exists. Returning false is a success that leaves the
  // file uncreated.
  auto r = update_library_info_json("lib", [](InfoJsonEntries&) -> Result<bool> { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(info_path("lib")));
  auto failed = update_library_info_json("lib", [](InfoJsonEntries&) -> Result<bool> { return Err("nope"); });
  EXPECT_EQ(failed.error(), "nope");
}

// Lists, in key order, the entries with a title that is not blank and no usable count. A missing
// file is an error here, whereas an update starts from no entries.
TEST_F(LibraryInfoJson, CitationCountListing) {
  EXPECT_TRUE(read_info_json_citation_counts("lib").error().starts_with("info.json not found: "));
  // A float, a string and a negative number are no usable count, so a, b and f are listed along
  // with z, which has none. Zero is a valid count and rules c out. d has a blank title, e is no
  // object and g has no title.
  write_text(info_path("lib"), R"({
    "z.pdf": {"title": "Z"},
    "a.pdf": {"title": "A", "cited_by_count": 12.0},
    "b.pdf": {"title": "B", "cited_by_count": "3"},
    "c.pdf": {"title": "C", "cited_by_count": 0},
    "d.pdf": {"title": "  "},
    "e.pdf": 5,
    "f.pdf": {"title": "F", "cited_by_count": -2},
    "g.pdf": {"cited_by_count": null}
  })");
  auto keys = read_info_json_citation_counts("lib");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<std::string>{"a.pdf", "b.pdf", "f.pdf", "z.pdf"}));
  write_text(info_path("lib"), "[1]");
  EXPECT_TRUE(read_info_json_citation_counts("lib").error().starts_with("Parse info.json: "));
}

}  // namespace
}  // namespace papyrel::metadata
