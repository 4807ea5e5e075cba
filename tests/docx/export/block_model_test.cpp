/*
 * Checks how export blocks are read from JSON and written back. `read` parses a text and passes
 * the value to `read_docx_blocks`, which gives either the whole list of blocks or one error
 * message. One test pins the messages, one the defaults and accepted limits, and the last the
 * written key order and a round trip. The messages are compared exactly, so their wording is part
 * of what is tested.
 */
#include "docx/block_model.h"

#include <gtest/gtest.h>

#include <limits>

namespace papyrel::docx {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `json::parse` throws on malformed text, so the samples must be valid JSON; the faults tested lie
// in the shape of the data.
Result<std::vector<DocxExportBlock>> read(const std::string& text) { return read_docx_blocks(json::parse(text)); }

TEST(BlockModelReading, RefusesEveryFaultWithTheReadersMessage) {
  struct Case {
    std::string blocks;
    std::string error;
  };
  // A wrong kind of value says `invalid type`, a whole number out of range `invalid value`: 256 is
  // one above the largest u8. The way a number is written counts too, so `1.0` is refused as a
  // level, and `1e2` is parsed as floating point and reported as `100.0`. A key with a default may
  // be left out but not set to null, as `headerRows` shows. Table cells are lists of runs, so a
  // bare run object in `cells` is a map where a sequence belongs.
  const std::vector<Case> cases = {
      {R"({"type":"paragraph","runs":[]})", "invalid type: map, expected a sequence"},
      {R"(["paragraph"])", "invalid type: string \"paragraph\", expected struct DocxExportBlock"},
      {R"([{"runs":[]}])", "missing field `type`"},
      {R"([{"type":"Paragraph","runs":[]}])",
       "unknown variant `Paragraph`, expected one of `paragraph`, `heading`, `bulletList`, `orderedList`, `image`, "
       "`table`, `bibliography`"},
      {R"([{"type":"list","items":[]}])",
       "unknown variant `list`, expected one of `paragraph`, `heading`, `bulletList`, `orderedList`, `image`, "
       "`table`, `bibliography`"},
      {R"([{"type":5}])", "invalid type: integer `5`, expected variant identifier"},
      // Required keys, one per record.
      {R"([{"type":"paragraph"}])", "missing field `runs`"},
      {R"([{"type":"heading","runs":[]}])", "missing field `level`"},
      {R"([{"type":"heading","level":1}])", "missing field `runs`"},
      {R"([{"type":"bulletList"}])", "missing field `items`"},
      {R"([{"type":"orderedList"}])", "missing field `items`"},
      {R"([{"type":"image","caption":"c"}])", "missing field `relativePath`"},
      {R"([{"type":"table","headerRows":1}])", "missing field `rows`"},
      {R"([{"type":"bibliography","title":"t"}])", "missing field `entries`"},
      {R"([{"type":"bulletList","items":[{}]}])", "missing field `runs`"},
      {R"([{"type":"table","rows":[{}]}])", "missing field `cells`"},
      {R"([{"type":"bibliography","entries":[{"label":"1","bookmark":"b","runs":[]}]}])", "missing field `key`"},
      {R"([{"type":"bibliography","entries":[{"key":"k","bookmark":"b","runs":[]}]}])", "missing field `label`"},
      {R"([{"type":"bibliography","entries":[{"key":"k","label":"1","runs":[]}]}])", "missing field `bookmark`"},
      {R"([{"type":"bibliography","entries":[{"key":"k","label":"1","bookmark":"b"}]}])", "missing field `runs`"},
      // Integer ranges and types.
      {R"([{"type":"heading","level":256,"runs":[]}])", "invalid value: integer `256`, expected u8"},
      {R"([{"type":"heading","level":-1,"runs":[]}])", "invalid value: integer `-1`, expected u8"},
      {R"([{"type":"heading","level":1.0,"runs":[]}])", "invalid type: floating point `1.0`, expected u8"},
      {R"([{"type":"heading","level":"1","runs":[]}])", "invalid type: string \"1\", expected u8"},
      {R"([{"type":"table","rows":[],"headerRows":null}])", "invalid type: null, expected u64"},
      {R"([{"type":"table","rows":[],"headerRows":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"type":"table","rows":[],"headerRows":1e2}])", "invalid type: floating point `100.0`, expected u64"},
      // Null is accepted only for the optional texts.
      {R"([{"type":"paragraph","runs":null}])", "invalid type: null, expected a sequence"},
      {R"([{"type":"paragraph","runs":[{"text":null}]}])", "invalid type: null, expected a string"},
      {R"([{"type":"paragraph","runs":[{"bold":null}]}])", "invalid type: null, expected a boolean"},
      {R"([{"type":"paragraph","runs":[{"mathDisplay":null}]}])", "invalid type: null, expected a boolean"},
      {R"([{"type":"image","relativePath":null}])", "invalid type: null, expected a string"},
      {R"([{"type":"bibliography","entries":[{"key":"k","label":null,"bookmark":"b","runs":[]}]}])",
       "invalid type: null, expected a string"},
      // Types of optional texts and nested lists.
      {R"([{"type":"paragraph","runs":[{"hyperlink":5}]}])", "invalid type: integer `5`, expected a string"},
      {R"([{"type":"paragraph","runs":[],"wordStyle":true}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"type":"paragraph","runs":[{"italic":"yes"}]}])", "invalid type: string \"yes\", expected a boolean"},
      {R"([{"type":"paragraph","runs":["x"]}])", "invalid type: string \"x\", expected struct DocxExportRun"},
      {R"([{"type":"table","rows":[{"cells":[{"text":"x"}]}]}])", "invalid type: map, expected a sequence"},
      // All or nothing: a fault in the last block fails the whole read.
      {R"([{"type":"paragraph","runs":[]},{"type":"heading","level":300,"runs":[]}])",
       "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    auto blocks = read(c.blocks);
    // Stops here if the read succeeded, because the next line asks for an error that wouldn't
    // exist.
    ASSERT_FALSE(blocks) << c.blocks;
    EXPECT_EQ(blocks.error(), c.error) << c.blocks;
  }
}

TEST(BlockModelReading, TakesDefaultsAndIgnoresUnknownKeys) {
  // Null stands for absence in `wordStyle`, `align`, `caption` and `title`. Unknown keys are
  // skipped together with whatever is nested in them, even a null inside a list.
  auto blocks = read(R"([
    {"type":"paragraph","runs":[{}],"extra":1,"nested":{"deep":[null]}},
    {"type":"table","rows":[]},
    {"type":"paragraph","runs":[{"mathDisplay":true}],"wordStyle":null,"align":null},
    {"type":"heading","level":0,"runs":[]},
    {"type":"heading","level":255,"runs":[]},
    {"type":"table","rows":[],"headerRows":18446744073709551615},
    {"type":"image","relativePath":"assets/a.png","caption":null},
    {"type":"bibliography","title":null,"entries":[{"key":"","label":"","bookmark":"","runs":[],"doi":"x"}]}
  ])");
  ASSERT_TRUE(blocks) << blocks.error();
  // The blocks are picked by position below, so adding one in the middle of the text shifts the
  // indexes.
  ASSERT_EQ(blocks->size(), 8u);
  const auto& first = std::get<DocxExportBlock::Paragraph>((*blocks)[0].value);
  ASSERT_EQ(first.runs.size(), 1u);
  // An empty object is a complete run: its fields all have defaults.
  EXPECT_EQ(first.runs[0], DocxExportRun{});
  EXPECT_EQ(std::get<DocxExportBlock::Table>((*blocks)[1].value).header_rows, 0u);
  // The reader doesn't tie the two maths fields together; the display flag is kept although no
  // formula came with it.
  const auto& display_only = std::get<DocxExportBlock::Paragraph>((*blocks)[2].value).runs[0];
  EXPECT_TRUE(display_only.math_display);
  EXPECT_FALSE(display_only.math_latex);
  // Levels 0 and 255 are the ends of u8. Reading checks the number's type, not whether such a
  // heading level makes sense.
  EXPECT_EQ(std::get<DocxExportBlock::Heading>((*blocks)[3].value).level, 0);
  EXPECT_EQ(std::get<DocxExportBlock::Heading>((*blocks)[4].value).level, 255);
  // This is 2^64 - 1. Passing through a double would round it to 2^64, so it must stay an unsigned
  // integer from parsing to the field.
  EXPECT_EQ(std::get<DocxExportBlock::Table>((*blocks)[5].value).header_rows,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(std::get<DocxExportBlock::Image>((*blocks)[6].value).caption);
  // No blocks is a valid read.
  EXPECT_TRUE(read("[]")->empty());
}

TEST(BlockModelWriting, WritesEveryKeyInOrderAndReadsBackEqual) {
  DocxExportRun run;
  run.text = "t";
  run.anchor = "ref-1";
  // `ordered_json` keeps keys in the order they were added, where plain `json` sorts them by name,
  // so the dumped text below can pin the order.
  ordered_json heading = DocxExportBlock{DocxExportBlock::Heading{2, {run}}};
  // Unset fields are written out, as null for texts and false for flags, instead of being left
  // away.
  EXPECT_EQ(heading.dump(),
            R"({"type":"heading","level":2,"runs":[{"text":"t","bold":false,"italic":false,"superscript":false,)"
            R"("subscript":false,"hyperlink":null,"anchor":"ref-1","mathLatex":null,"mathDisplay":false}]})");

  // One block of each of the seven kinds, with the optional texts of the blocks filled in, so that
  // a field lost in writing makes the final comparison fail. The second table cell is empty and
  // has to survive as an empty list.
  auto original = read(R"([
    {"type":"paragraph","runs":[{"text":"a\tb","bold":true,"hyperlink":"https://x.org"},{"mathLatex":"x^2","mathDisplay":true}],"wordStyle":"Title","align":"center"},
    {"type":"heading","level":3,"runs":[{"text":"h","italic":true}]},
    {"type":"bulletList","items":[{"runs":[{"text":"b"}]}]},
    {"type":"orderedList","items":[{"runs":[{"text":"o","superscript":true,"subscript":true}]}]},
    {"type":"image","relativePath":"assets/f.png","caption":"c"},
    {"type":"table","rows":[{"cells":[[{"text":"x"}],[]]}],"headerRows":1},
    {"type":"bibliography","title":"Refs","entries":[{"key":"k","label":"1","bookmark":"ref-1","runs":[{"text":"A."}]}]}
  ])");
  ASSERT_TRUE(original) << original.error();
  ordered_json written = *original;
  EXPECT_EQ(written[4].dump(), R"({"type":"image","relativePath":"assets/f.png","caption":"c"})");
  EXPECT_EQ(written[5]["headerRows"], 1);
  // `read` parses into plain `json`, which sorts the keys, so reading back can't rely on the order
  // in which they were written.
  auto again = read(written.dump());
  ASSERT_TRUE(again) << again.error();
  // Compares the typed blocks rather than the JSON text.
  EXPECT_EQ(*again, *original);
}

}  // namespace
}  // namespace papyrel::docx
