// Paragraph roles from style ids and names in several languages, and the style and numbering
// tables read from their parts.
#include <gtest/gtest.h>

#include "docx/import/xml/styles.h"

namespace papyrel::docx {
namespace {

// Checks how a style id and the style table together give a paragraph its role, and how the style
// table and the numbering levels are read from XML. The classification test fills its table by
// hand, so it does not depend on the XML reader. The reader tests splice kW into the root element,
// because the w prefix must be declared there. describe() turns role and level into one string, so
// a table row can state both.
constexpr const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The level is shown for headings only, so a wrong level on another role would go unnoticed.
std::string describe(const DocxParagraphClass& c) {
  switch (c.role) {
    case DocxParagraphRole::Plain: return "plain";
    case DocxParagraphRole::Title: return "title";
    case DocxParagraphRole::Subtitle: return "subtitle";
    case DocxParagraphRole::Heading: return "heading " + std::to_string(c.level);
  }
  return "?";
}

TEST(ParagraphStyles, ClassifiesByIdAndName) {
  // Keys are style ids and values hold the display name. Ids such as "1" or "a5" say nothing
  // themselves, so their role must come from the name.
  const DocxStyleTable styles = {
      {"1", {"heading 1"}},          {"2", {"\u6807\u9898 2"}},     {"a5", {"Title"}},
      {"t1", {"Titre 1"}},           {"s1", {"Slide Title"}},       {"s2", {"Page Number Title"}},
      {"s3", {"Title Page"}},        {"s4", {"Bibliography Title Entry"}}, {"s5", {"Subtitle Char"}},
      {"s6", {"Book Title"}},        {"TÍTULO", {"Normal"}},        {"s7", {"  TITLE  "}},
  };
  // Levels stop at 2, so "Heading4" gives heading 2, yet "Heading 12" gives heading 1. "TOC
  // Heading" has no number and gives heading 2. "Slide Title" is a title but "Title Page" is not.
  const std::pair<const char*, const char*> cases[] = {
      {"Title", "title"},         {"TITRE", "title"},         {"Título", "title"},         {"TÍTULO", "plain"},
      {"Subtitle", "subtitle"},   {"Untertitel", "subtitle"}, {"1", "heading 1"},          {"2", "heading 2"},
      {"a5", "title"},            {"t1", "plain"},            {"s1", "title"},             {"s2", "title"},
      {"s3", "plain"},            {"s4", "plain"},            {"s5", "subtitle"},          {"s6", "title"},
      {"s7", "title"},            {"Heading4", "heading 2"},  {"Heading 12", "heading 1"}, {"TOC Heading", "heading 2"},
      {"\u6807\u9898", "plain"},  {"\u6807\u98981", "heading 1"}, {"", "plain"},           {"Caption", "plain"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(describe(classify_docx_paragraph(id, styles)), expected) << id;
  // With no table at all, the id alone must be enough.
  EXPECT_EQ(describe(classify_docx_paragraph("Subtitle", {})), "subtitle");
}

TEST(ParagraphStyles, ReadsStyleNames) {
  // A style without a name is kept with an empty one, a style without an id is skipped, and the
  // later of two equal ids wins.
  const auto table = read_docx_style_table(std::string("<w:styles ") + kW +
                                           R"(><w:style w:styleId="H1"><w:name w:val="heading 1"/></w:style>)"
                                           R"(<w:style w:styleId="X"><w:basedOn w:val="H1"/></w:style>)"
                                           R"(<w:style><w:name w:val="no id"/></w:style>)"
                                           R"(<w:style w:styleId="H1"><w:name w:val="Heading 2"/></w:style></w:styles>)");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("H1").name, "Heading 2");
  EXPECT_EQ(table.at("X").name, "");
  // Malformed XML gives an empty table instead of an exception.
  EXPECT_TRUE(read_docx_style_table("<w:styles><broken").empty());
}

TEST(Numbering, ReadsLevelsAndNumberingIds) {
  // Only numbering 5 survives: "+3" is read as 3, while "-3", "3a", an empty value and the id "x"
  // are refused. The definition with id -1 is dropped too.
  const auto numbering = read_docx_numbering(
      std::string("<w:numbering ") + kW +
      R"(><w:abstractNum w:abstractNumId="3">)"
      R"(<w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl>)"
      R"(<w:lvl w:ilvl="1"><w:numFmt w:val="bullet"/></w:lvl>)"
      R"(<w:lvl w:ilvl="2"><w:numFmt w:val="chicago"/></w:lvl>)"
      R"(<w:lvl w:ilvl="3"/>)"
      R"(<w:lvl><w:numFmt w:val="upperRoman"/></w:lvl>)"
      R"(</w:abstractNum>)"
      R"(<w:abstractNum w:abstractNumId="-1"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>)"
      R"(<w:num w:numId="5"><w:abstractNumId w:val="+3"/></w:num>)"
      R"(<w:num w:numId="6"><w:abstractNumId w:val="-3"/></w:num>)"
      R"(<w:num w:numId="7"><w:abstractNumId w:val="3a"/></w:num>)"
      R"(<w:num w:numId="8"><w:abstractNumId w:val=""/></w:num>)"
      R"(<w:num w:numId="x"><w:abstractNumId w:val="3"/></w:num></w:numbering>)");
  // Comparing the whole map also proves that the refused entries left nothing behind.
  EXPECT_EQ(numbering.num_to_abstract, (std::unordered_map<std::uint32_t, std::uint32_t>{{5, 3}}));
  ASSERT_EQ(numbering.abstract_levels.size(), 1u);
  // True marks a numbered level; a bullet, an unknown format and a missing format all give false.
  const auto& levels = numbering.abstract_levels.at(3);
  // The level without "ilvl" is level 0 and, coming later, replaces the decimal one.
  EXPECT_EQ(levels, (std::unordered_map<std::uint32_t, bool>{{0, true}, {1, false}, {2, false}, {3, false}}));
  EXPECT_TRUE(read_docx_numbering("").num_to_abstract.empty());
}

}  // namespace
}  // namespace papyrel::docx
