/*
 * Checks how the chunking types are read from and written to JSON. Input text is parsed and passed
 * to decode_value, which gives either a typed value or an error message; values go back through
 * ordered_json to compact text. Most expectations compare whole strings, so member order, null
 * handling, number formatting and error wording are all part of what is fixed here. Options are
 * judged by the chunks they produce instead.
 */
#include "chunking/chunk.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chunking/chunker.h"

namespace papyrel::chunking {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// json::parse throws on malformed text, so cases must be well-formed JSON; only decoding failures
// come back as an Err.
template <class T>
Result<T> read(const std::string& text) {
  T value{};
  auto status = decode_value(json::parse(text), value);
  if (!status) return Err(status.error());
  return value;
}

// ordered_json keeps members in insertion order, where plain json would sort the keys, so the
// output shows the order in which the type writes them.
template <class T>
std::string write(const T& value) {
  return ordered_json(value).dump();
}

constexpr const char* kChunkJson =
    R"({"id":"chunk-d-1-0","content":"Text","page_number":1,"chunk_index":0,"start_index":5,"end_index":9})";

TEST(ChunkJson, RoundTripDropsNullsAndUnknownKeys) {
  auto chunk = read<Chunk>(
      R"({"id":"chunk-d-1-0","content":"Text","page_number":1,"chunk_index":0,"start_index":5,"end_index":9,)"
      R"("context_before":null,"score":0.93})");
  ASSERT_TRUE(chunk.has_value()) << chunk.error();
  EXPECT_FALSE(chunk->context_before.has_value());
  EXPECT_EQ(write(*chunk), kChunkJson);

  // Optional chunk members appear only once set, while a segment inside the chunk still writes its
  // absent members as null.
  chunk->context_after = "after";
  chunk->formatted_segments = std::vector<TextSegment>{{"Text", 12.0f, std::nullopt, true, std::nullopt}};
  EXPECT_EQ(write(*chunk),
            R"({"id":"chunk-d-1-0","content":"Text","page_number":1,"chunk_index":0,"start_index":5,"end_index":9,)"
            R"("context_after":"after","formatted_segments":[{"text":"Text","font_size":12.0,"font_name":null,)"
            R"("is_bold":true,"is_italic":null}]})");
}

TEST(ChunkJson, RefusesMissingAndMistypedFields) {
  struct Case {
    std::string json;
    std::string error;
  };
  // 4294967296 is 2^32, one past the largest u32. The second case lacks both `id` and `end_index`,
  // and the error names `id`.
  const std::vector<Case> cases = {
      {R"({"id":"x","page_number":1,"chunk_index":0,"start_index":0,"end_index":0})", "missing field `content`"},
      {R"({"content":"x","page_number":1,"chunk_index":0,"start_index":0})", "missing field `id`"},
      {R"({"id":"x","content":"x","page_number":4294967296,"chunk_index":0,"start_index":0,"end_index":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"x","content":"x","page_number":-1,"chunk_index":0,"start_index":0,"end_index":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"x","content":"x","page_number":1.5,"chunk_index":0,"start_index":0,"end_index":0})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"x","content":7,"page_number":1,"chunk_index":0,"start_index":0,"end_index":0})",
       "invalid type: integer `7`, expected a string"},
      {R"(["x","x",1,0,0,0,null,null])", "invalid length 8, expected struct Chunk with 9 elements"},
      {R"("chunk")", "invalid type: string \"chunk\", expected struct Chunk"},
  };
  for (const auto& c : cases) {
    auto chunk = read<Chunk>(c.json);
    ASSERT_FALSE(chunk.has_value()) << c.json;
    EXPECT_EQ(chunk.error(), c.error) << c.json;
  }
}

TEST(ChunkJson, ArrayFormReadsLikeTheObjectForm) {
  // Array elements are matched by position, so the three optional members need explicit nulls to
  // reach the required length of nine.
  auto from_array = read<Chunk>(R"(["chunk-d-1-0","Text",1,0,5,9,null,null,null])");
  auto from_object = read<Chunk>(kChunkJson);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(*from_array, *from_object);
}

TEST(PageJson, PageNumberLimitsAndOptionalSegments) {
  for (const char* bad : {R"({"page_number":4294967296,"text":""})", R"({"page_number":-1,"text":""})",
                          R"({"page_number":1.5,"text":""})", R"({"text":""})", R"({"page_number":1})"}) {
    EXPECT_FALSE(read<PDFPage>(bad).has_value()) << bad;
  }
  // An absent and a null segment list read alike, and both are written back without the key.
  for (const char* good : {R"({"page_number":2,"text":"a"})", R"({"page_number":2,"text":"a","formatted_segments":null})"}) {
    auto page = read<PDFPage>(good);
    ASSERT_TRUE(page.has_value()) << good;
    EXPECT_EQ(write(*page), R"({"page_number":2,"text":"a"})");
  }
}

TEST(TextSegmentJson, AbsentMembersAreWrittenAsNullAndFloatsShortest) {
  auto segment = read<TextSegment>(R"({"text":"x"})");
  ASSERT_TRUE(segment.has_value());
  EXPECT_EQ(write(*segment), R"({"text":"x","font_size":null,"font_name":null,"is_bold":null,"is_italic":null})");

  auto sized = read<TextSegment>(R"({"text":"x","font_size":12})");
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->font_size, 12.0f);

  TextSegment s{"x", 0.1f, "math", false, true};
  // Widening 0.1f to double before printing would give 0.10000000149011612, so the float's own
  // shortest form is needed.
  EXPECT_EQ(write(s), R"({"text":"x","font_size":0.1,"font_name":"math","is_bold":false,"is_italic":true})");
  s.font_size = std::numeric_limits<float>::infinity();
  // Looks at the JSON value before dumping, because dump() prints a non-finite number as null
  // anyway.
  EXPECT_EQ(ordered_json(s)["font_size"], nullptr);
  // Replaces the infinity, which is written as null and so could not come back equal.
  s.font_size = 10.5f;
  auto back = read<TextSegment>(write(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(ChunkingOptionsJson, AbsentNullOrEmptyMeanDefaults) {
  auto empty = read<ChunkingOptions>("{}");
  ASSERT_TRUE(empty.has_value());
  // 2500 bytes exceed the default maximum of 1000, so the page is split and different size
  // settings would show in the chunks.
  const std::string page(2500, 'a');
  auto defaults = chunk_page_text(page, 1, "d", 0, std::nullopt);
  EXPECT_EQ(chunk_page_text(page, 1, "d", 0, *empty), defaults);
  auto nulls = read<ChunkingOptions>(R"({"max_chunk_size":null,"chunk_overlap":null,"preserve_sections":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(chunk_page_text(page, 1, "d", 0, *nulls), defaults);

  // A whole value written with a decimal point is still a floating point number in JSON, and is
  // refused rather than converted.
  auto fractional = read<ChunkingOptions>(R"({"max_chunk_size":1000.0})");
  ASSERT_FALSE(fractional.has_value());
  EXPECT_EQ(fractional.error(), "invalid type: floating point `1000.0`, expected u64");
}

}  // namespace
}  // namespace papyrel::chunking
