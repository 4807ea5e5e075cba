/*
 * Pins down the figure manifest, a JSON file that lists the figures of a document: its exact bytes
 * when written, what the parser accepts or refuses, and how it is replaced on disk. Writing goes
 * from records to manifest.json in a folder, and reading goes back through the parser, so one test
 * closes the circle by serializing what it read. A threaded test checks that a reader can run
 * during a rewrite without any locking between the two.
 */
#include "pdf/strategy/figure_manifest.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

using papyrel::testing::read_text;
using papyrel::testing::TempDir;

TEST(FigureManifest, WritesTheExactLayoutAndReadsItBack) {
  TempDir dir;
  // The second figure has no sizes, and its width and height must be left out of the file, not
  // written as null.
  std::vector<FigureRecord> figures = {{"p1-1", 1, "p1-1.png", 640, 480, "image/png"},
                                       {"p2-1", 2, "p2-1.png", std::nullopt, std::nullopt, "image/png"}};
  ASSERT_TRUE(write_figure_manifest(dir.path(), "doc-1", figures));
  const std::string bytes = read_text(dir.path() / "manifest.json");
  // Compared byte for byte, so indentation, key order and the missing final newline are part of
  // the format.
  EXPECT_EQ(bytes,
            "{\n  \"version\": 1,\n  \"document_id\": \"doc-1\",\n  \"figures\": [\n    {\n      \"id\": \"p1-1\",\n"
            "      \"page\": 1,\n      \"file\": \"p1-1.png\",\n      \"width\": 640,\n      \"height\": 480,\n"
            "      \"mime\": \"image/png\"\n    },\n    {\n      \"id\": \"p2-1\",\n      \"page\": 2,\n"
            "      \"file\": \"p2-1.png\",\n      \"mime\": \"image/png\"\n    }\n  ]\n}");
  auto read = read_figure_manifest(dir.path() / "manifest.json");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(serialize_figure_manifest(*read), bytes);

  // Writing into the same folder replaces the earlier manifest, and an empty list stays on one
  // line as [].
  ASSERT_TRUE(write_figure_manifest(dir.path(), "empty", {}));
  EXPECT_EQ(read_text(dir.path() / "manifest.json"), "{\n  \"version\": 1,\n  \"document_id\": \"empty\",\n  \"figures\": []\n}");
}

// A reader racing a writer that keeps replacing the manifest sees one whole manifest or the other,
// never a truncated or half-written file.
TEST(FigureManifest, ReadersNeverMeetAHalfWrittenManifest) {
  TempDir dir;
  std::vector<FigureRecord> many;
  // 2000 records make the file large enough that a write in place would leave a wide gap for the
  // reader to fall into.
  for (std::uint32_t i = 0; i < 2000; ++i)
    many.push_back({"p" + std::to_string(i) + "-0", i, "f.png", 100, 100, "image/png"});
  ASSERT_TRUE(write_figure_manifest(dir.path(), "doc", many));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      auto m = read_figure_manifest(dir.path() / "manifest.json");
      // Only 0 or 2000 figures are valid. A parse error or another count means the reader saw a
      // partly written file.
      if (!m || (m->figures.size() != many.size() && !m->figures.empty())) ++failures;
      ++reads;
    }
  });
  // Even rounds write the empty list and odd rounds the full one, so the file's size changes with
  // every write.
  for (int round = 0; round < 100; ++round)
    ASSERT_TRUE(write_figure_manifest(dir.path(), "doc", round % 2 == 0 ? std::vector<FigureRecord>{} : many));
  done = true;
  reader.join();
  // Without at least one read, zero failures would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // Nothing but the manifest is left in the folder.
  int entries = 0;
  // Counts what is left in the folder, so a temporary file forgotten after one of the writes would
  // raise the number above one.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FigureManifest, LibraryFigurePutsMimeBeforeSizesAndEndsWithPath) {
  LibraryFigure f{{"p1-1", 1, "p1-1.png", 3, 4, "image/png"}, "/x/p1-1.png"};
  // An ordered JSON object keeps the order in which keys were added, so the dump shows this type's
  // own order, which differs from the manifest's.
  EXPECT_EQ(nlohmann::ordered_json(f).dump(),
            R"({"id":"p1-1","page":1,"file":"p1-1.png","mime":"image/png","width":3,"height":4,"file_path":"/x/p1-1.png"})");
}

struct ParseCase {
  const char* text;
  const char* error_part;  // empty: parses
};

class ManifestParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ManifestParse, AcceptsOrRefuses) {
  auto parsed = parse_figure_manifest(GetParam().text);
  // An empty error part marks input that must parse; otherwise the message has to contain the
  // given piece.
  if (std::string(GetParam().error_part).empty()) {
    EXPECT_TRUE(parsed) << parsed.error();
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(GetParam().error_part), std::string::npos) << parsed.error();
  }
}

// Version 2, unknown fields, null sizes and records given as plain arrays are accepted. A repeated
// field is refused in the manifest or a record but ignored inside an unknown field. Page numbers
// end at 4294967295, the largest 32-bit value; one more or a negative number is refused. Text
// after the closing brace is an error too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestParse,
    ::testing::Values(
        ParseCase{R"({"version":2,"document_id":"d","figures":[],"extra":{"version":1,"version":3}})", ""},
        ParseCase{R"({"version":1,"document_id":"d","figures":[{"id":"a","page":1,"file":"a.png","width":null,"mime":"image/png"}]})", ""},
        ParseCase{R"({"version":1,"document_id":"d","figures":[{"id":"a","page":4294967295,"file":"a","mime":"m"}]})", ""},
        ParseCase{R"([1,"d",[["a",1,"a.png",null,null,"image/png"]]])", ""},
        ParseCase{R"({"version":1,"document_id":"d","figures":[{"id":"a","page":1,"file":"a.png"}]})", "missing field `mime`"},
        ParseCase{R"({"version":1,"document_id":"d"})", "missing field `figures`"},
        ParseCase{R"({"version":1,"version":1,"document_id":"d","figures":[]})", "duplicate field `version`"},
        ParseCase{R"({"version":1,"document_id":"d","figures":[{"id":"a","id":"b","page":1,"file":"a","mime":"m"}]})", "duplicate field `id`"},
        ParseCase{R"({"version":1,"document_id":"d","figures":[{"id":"a","page":-1,"file":"a","mime":"m"}]})", "u32"},
        ParseCase{R"({"version":1,"document_id":"d","figures":[{"id":"a","page":4294967296,"file":"a","mime":"m"}]})", "u32"},
        ParseCase{R"({"version":1,"document_id":"d","figures":[]} {})", "parse error"},
        ParseCase{R"({"version":1,"document_id":"d","figures":[]} x)", "parse error"},
        ParseCase{R"("text")", "struct Manifest"},
        ParseCase{R"([1,"d"])", "struct Manifest with 3 elements"},
        ParseCase{R"({"version":1,"document_id":"d","figures":[7]})", "struct FigureRecord"}));

TEST(FigureManifest, RefusesNestingDeeperThan128) {
  std::string deep = R"({"version":1,"document_id":"d","figures":[],"x":)";
  // The 130 arrays sit in an unknown field, which shows that the depth limit also holds for
  // content the parser would otherwise skip.
  deep += std::string(130, '[') + std::string(130, ']') + "}";
  auto parsed = parse_figure_manifest(deep);
  ASSERT_FALSE(parsed);
}

TEST(FigureManifest, ReadOfMissingFileIsTheSystemError) {
  TempDir dir;
  auto read = read_figure_manifest(dir.path() / "none.json");
  ASSERT_FALSE(read);
  // The system's message comes through without a prefix.
  EXPECT_EQ(read.error(), "No such file or directory");
}

}  // namespace
}  // namespace papyrel::pdf
