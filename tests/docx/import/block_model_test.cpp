// The block model's JSON: the writer's key order and nulls, the strict reader's required keys,
// defaults, null handling, ranges and unknown keys, and the import result's JSON.
#include <gtest/gtest.h>

#include "docx/import/read.h"
#include "utils/json_decode.h"

namespace papyrel::docx {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps keys in the order they were written, whereas plain json sorts them, so only
// this form can show the writer's key order.
std::string dump(const DocxExportBlock& block) { return ordered_json(block).dump(); }

// Compares exact text, so a renamed key, a changed order or an optional value left out instead of
// written as null fails. Each kind of block appears at least once, mostly with empty contents to
// keep the expected strings short.
TEST(DocxBlockModel, WritesEveryKeyInOrder) {
  DocxExportRun link;
  link.text = "a";
  link.bold = true;
  link.hyperlink = "https://x";
  // Sets only the two equation fields, so the other keys show their defaults: empty text, false
  // flags and null links.
  DocxExportRun math;
  math.math_latex = "x^{2}";
  math.math_display = true;
  EXPECT_EQ(ordered_json(link).dump(),
            R"({"text":"a","bold":true,"italic":false,"superscript":false,"subscript":false,"hyperlink":"https://x",)"
            R"("anchor":null,"mathLatex":null,"mathDisplay":false})");
  EXPECT_EQ(ordered_json(math).dump(),
            R"({"text":"","bold":false,"italic":false,"superscript":false,"subscript":false,"hyperlink":null,)"
            R"("anchor":null,"mathLatex":"x^{2}","mathDisplay":true})");
  EXPECT_EQ(dump({DocxExportBlock::Paragraph{{}, std::nullopt, "center"}}),
            R"({"type":"paragraph","runs":[],"wordStyle":null,"align":"center"})");
  EXPECT_EQ(dump({DocxExportBlock::Heading{2, {}}}), R"({"type":"heading","level":2,"runs":[]})");
  EXPECT_EQ(dump({DocxExportBlock::BulletList{{DocxListItemDto{}}}}), R"({"type":"bulletList","items":[{"runs":[]}]})");
  EXPECT_EQ(dump({DocxExportBlock::OrderedList{}}), R"({"type":"orderedList","items":[]})");
  EXPECT_EQ(dump({DocxExportBlock::Image{"assets/a.png", std::nullopt}}),
            R"({"type":"image","relativePath":"assets/a.png","caption":null})");
  // One row with two empty cells. A cell is written as a bare array of runs, not as an object with
  // a runs key, hence [[],[]].
  EXPECT_EQ(dump({DocxExportBlock::Table{{DocxTableRowDto{{{}, {}}}}, 1}}),
            R"({"type":"table","rows":[{"cells":[[],[]]}],"headerRows":1})");
  EXPECT_EQ(dump({DocxExportBlock::Bibliography{"Refs", {DocxBibliographyEntryDto{"k", "[1]", "ref1", {}}}}}),
            R"({"type":"bibliography","title":"Refs","entries":[{"key":"k","label":"[1]","bookmark":"ref1","runs":[]}]})");
}

// First a round trip from blocks to text and back, then single JSON texts that the reader must
// accept or refuse.
TEST(DocxBlockModel, ReadsWhatItWritesAndFollowsTheReadingRules) {
  DocxExportRun run;
  run.text = "t";
  run.italic = true;
  run.anchor = "b1";
  // Covers optional values both set and absent, and level 255, the highest the reader takes.
  const std::vector<DocxExportBlock> blocks = {
      {DocxExportBlock::Paragraph{{run}, "Title", std::nullopt}}, {DocxExportBlock::Heading{255, {run}}},
      {DocxExportBlock::Image{"assets/x.png", "cap"}},           {DocxExportBlock::Table{{}, 0}},
      {DocxExportBlock::Bibliography{std::nullopt, {}}},
  };
  // Parsing into plain json sorts the keys, so the round trip also shows that the reader does not
  // depend on the order in which the writer put them.
  auto back = utils::decode_as<std::vector<DocxExportBlock>>(json::parse(ordered_json(blocks).dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, blocks);

  // The flag says whether reading must succeed. A missing key with a default is fine, but null in
  // its place is refused: a table may lack headerRows yet not set it to null. Null is accepted for
  // an optional value such as wordStyle. A heading level must be an integer from 0 to 255, so 256,
  // -1, 1.0 and the string "1" fail, while headerRows takes even the largest unsigned 64-bit
  // number.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"paragraph","runs":[{}]})", true},
      {R"({"type":"paragraph","runs":[],"extra":{"nested":[1]},"more":null})", true},
      {R"({"type":"table","rows":[]})", true},
      {R"({"type":"table","rows":[],"headerRows":null})", false},
      {R"({"type":"paragraph","runs":[{"mathDisplay":true}]})", true},
      {R"({"type":"paragraph","runs":[{"bold":null}]})", false},
      {R"({"type":"paragraph","runs":null})", false},
      {R"({"type":"paragraph","runs":[],"wordStyle":null})", true},
      {R"({"type":"paragraph","runs":[],"wordStyle":5})", false},
      {R"({"type":"Paragraph","runs":[]})", false},
      {R"({"type":"list","items":[]})", false},
      {R"({"runs":[]})", false},
      {R"({"type":"heading","level":"1","type":"paragraph","runs":[]})", true},
      {R"({"type":"heading","level":0,"runs":[]})", true},
      {R"({"type":"heading","level":256,"runs":[]})", false},
      {R"({"type":"heading","level":-1,"runs":[]})", false},
      {R"({"type":"heading","level":1.0,"runs":[]})", false},
      {R"({"type":"heading","runs":[]})", false},
      {R"({"type":"image"})", false},
      {R"({"type":"bibliography","entries":[{"key":"k","bookmark":"b","runs":[]}]})", false},
      {R"({"type":"bulletList","items":[{"runs":[]}]})", true},
      {R"({"type":"orderedList","items":[{}]})", false},
      {R"({"type":"table","rows":[{"cells":[[{}]]}],"headerRows":18446744073709551615})", true},
  };
  for (const auto& [text, ok] : cases) {
    auto read = utils::decode_as<DocxExportBlock>(json::parse(text));
    // The error is read only when decoding failed, because a successful result holds none.
    EXPECT_EQ(static_cast<bool>(read), ok) << text << (read ? "" : ": " + read.error());
  }
  // With a repeated key the last value counts, so this is a paragraph and the heading's required
  // level is not asked for. The dump also shows that the absent wordStyle and align come back as
  // null.
  auto duplicate = utils::decode_as<DocxExportBlock>(json::parse(R"({"type":"heading","type":"paragraph","runs":[]})"));
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(dump(*duplicate), R"({"type":"paragraph","runs":[],"wordStyle":null,"align":null})");
}

// Unlike the optional values inside blocks, which are written as null, an absent core value leaves
// its key out altogether.
TEST(DocxImportResultJson, OmitsAbsentCoreValues) {
  DocxImportResult result;
  result.blocks.push_back({DocxExportBlock::Heading{1, {}}});
  result.warnings = {"w"};
  result.core_date = "2024-05-17";
  EXPECT_EQ(ordered_json(result).dump(),
            R"({"blocks":[{"type":"heading","level":1,"runs":[]}],"warnings":["w"],"core_date":"2024-05-17"})");
  // Set after the date, yet expected before it: the key order is the writer's and does not follow
  // the order of assignment.
  result.core_title = "T";
  result.core_creator = "C";
  EXPECT_EQ(ordered_json(result).dump(),
            R"({"blocks":[{"type":"heading","level":1,"runs":[]}],"warnings":["w"],"core_title":"T","core_creator":"C",)"
            R"("core_date":"2024-05-17"})");
}

}  // namespace
}  // namespace papyrel::docx
