/*
 * Fixes the JSON form of the structured page types: which keys appear, in what order, and how
 * missing values are written. Each test converts a struct to ordered JSON, then changes a field
 * and converts again to see the difference. The last test leaves JSON aside and checks the role
 * predicate and the page copy.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pdf/structured_page.h"

namespace papyrel::pdf {
namespace {

using ojson = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so the result shows the order in which the converter
// wrote the keys; plain json would sort them.
std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(StructuredPageJson, SpanWithoutFontKeepsOnlyItsKeys) {
  StructuredSpan span;
  span.raw_text = "a";
  ojson j = span;
  // The two kinds of missing value differ: an unset font leaves its keys out, while an unset box
  // stays as a null.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"rawText", "normalizedText", "searchText", "bbox", "sourceType"}));
  EXPECT_TRUE(j["bbox"].is_null());
  span.font_name = "Times";
  span.font_size = 10.5f;
  span.bbox = BBox{0.1, 0.2, 0.3, 0.4};
  j = span;
  EXPECT_EQ(j.dump(),
            R"({"rawText":"a","normalizedText":"","searchText":"","bbox":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},)"
            R"("fontName":"Times","fontSize":10.5,"sourceType":"native"})");
}

TEST(StructuredPageJson, BlockRoleAndNullBox) {
  StructuredBlock block;
  block.quality_score = 0.45f;
  block.quality_issues = {"tooLittleText"};
  block.source_type = TextSourceType::ocr;
  ojson j = block;
  EXPECT_FALSE(j.contains("role"));
  EXPECT_TRUE(j["bbox"].is_null());
  // 0.45f widened straight to double would print as 0.44999998807907104, so the converter has to
  // store a double that prints as the short form.
  EXPECT_EQ(j["qualityScore"].dump(), "0.45");
  EXPECT_EQ(j["sourceType"], "ocr");
  block.role = "title";
  j = block;
  EXPECT_EQ(keys(j), (std::vector<std::string>{"rawText", "normalizedText", "searchText", "bbox", "sourceType", "role",
                                               "qualityScore", "qualityIssues", "lines"}));
}

TEST(StructuredPageJson, PlainPageWidthsAndNoChars) {
  StructuredPage page;
  page.page = 3;
  page.quality_score = 1.0f;
  page.source_type = TextSourceType::pdfExtract;
  // The page holds a character, yet the key list below has no entry for it: characters stay out of
  // the JSON.
  page.chars.push_back(TextChar{});
  ojson j = page;
  EXPECT_EQ(keys(j), (std::vector<std::string>{"page", "width", "height", "text", "rawText", "normalizedText",
                                               "searchText", "sourceType", "qualityScore", "qualityIssues", "blocks"}));
  EXPECT_EQ(j["width"].dump(), "0.0");
  EXPECT_EQ(j["qualityScore"].dump(), "1.0");
  EXPECT_EQ(j["sourceType"], "pdfExtract");
  page.width = std::nanf("");
  j = page;
  // A NaN stored as a number would be dumped as null but fail is_null, so the converter has to
  // store a real null.
  EXPECT_TRUE(j["width"].is_null());
}

TEST(StructuredPageJson, TableAndFormula) {
  PageTable table;
  table.page = 2;
  ojson j = table;
  // A table's box is not optional: left unset it is written as zeros, not as null.
  EXPECT_EQ(j.dump(), R"({"page":2,"rows":[],"bbox":{"x":0.0,"y":0.0,"width":0.0,"height":0.0}})");
  table.rows = {{"a", ""}, {"b", "c"}};
  j = table;
  // The empty cell stays as "", which keeps the columns of the row aligned.
  EXPECT_EQ(j["rows"].dump(), R"([["a",""],["b","c"]])");
  PageFormula formula{1, "x^2", BBox{0.5, 0.5, 0.1, 0.1}};
  j = formula;
  EXPECT_EQ(keys(j), (std::vector<std::string>{"page", "latex", "bbox"}));
}

TEST(StructuredPage, TextRolesAndClone) {
  for (const char* role : {"title", "plain_text", "table_caption", "figure_caption", "table_footnote", "formula_caption"})
    EXPECT_TRUE(is_text_role(std::string(role))) << role;
  EXPECT_FALSE(is_text_role(std::nullopt));
  EXPECT_FALSE(is_text_role(std::string("figure")));
  EXPECT_FALSE(is_text_role(std::string("unknown")));
  StructuredPage page;
  page.chars.push_back(TextChar{U'x', 7, BBox{}, std::string("F"), 9.0f, TextSourceType::native});
  const StructuredPage copy = clone_structured_page(page);
  ASSERT_EQ(copy.chars.size(), 1u);
  // The copy keeps the characters with their indexes, which a round trip through the JSON would
  // lose.
  EXPECT_EQ(copy.chars[0].index, 7);
}

}  // namespace
}  // namespace papyrel::pdf
