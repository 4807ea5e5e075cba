/*
 * Builds the style and numbering tables from their XML and derives a paragraph's role from its
 * style. Both readers parse the whole text, visit its elements and fill maps; a failed parse
 * returns them still empty. `classify_docx_paragraph` tries the title rules first and the heading
 * rules second, and in each the style id comes before the display name, which needs the style
 * table. Ids and names are lowercased for comparison, but the table is looked up with the id as
 * written.
 */
#include "docx/import/xml/styles.h"

#include <array>

#include "math/xml_names.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

// Compared for equality with a lowercased id, so entries must be lowercase, and "untertitel"
// cannot pass as "titel".
constexpr std::array<std::string_view, 6> kTitleStyleIds = {"title", "titel", "titre", "tytul", "titulo", "título"};
constexpr std::array<std::string_view, 5> kSubtitleStyleIds = {"subtitle", "podtytul", "soustitre", "subtitulo",
                                                               "untertitel"};
// Matched exactly, case included; a level whose format is not listed here counts as bulleted.
constexpr std::array<std::string_view, 8> kOrderedNumFormats = {
    "decimal", "ordinal", "lowerRoman", "upperRoman", "lowerLetter", "upperLetter", "cardinalText", "arabic"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (auto item : list)
    if (text == item) return true;
  return false;
}

using utils::contains;

// The "val" of the first Word element `local` among the descendants of `node`.
std::optional<std::string_view> descendant_val(pugi::xml_node node, std::string_view local) {
  std::optional<std::string_view> val;
  bool found = false;
  // The callback returns false at the first match so that a later element cannot replace its
  // value.
  math::for_each_element(node, false, [&](pugi::xml_node n) {
    if (!math::is_word_element(n, local)) return true;
    found = true;
    val = math::attribute(n, "val");
    return false;
  });
  return found ? val : std::nullopt;
}

std::uint8_t level_from_digits(std::string_view text) {
  // The digit may stand anywhere: "heading 2" gives 2, and a text without 1, 2 or 3, such as
  // "heading" or "heading 4", falls through to 2.
  if (contains(text, "1")) return 1;
  if (contains(text, "2")) return 2;
  if (contains(text, "3")) return 3;
  return 2;
}

}  // namespace

DocxStyleTable read_docx_style_table(std::string_view styles_xml) {
  DocxStyleTable table;
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, styles_xml)) return table;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (!math::is_word_element(n, "style")) return true;
    const auto id = math::attribute(n, "styleId");
    if (!id) return true;
    // A style without a name is kept with an empty one, and a repeated id takes the style visited
    // last.
    table[std::string(*id)] = DocxStyleInfo{std::string(descendant_val(n, "name").value_or(""))};
    return true;
  });
  return table;
}

DocxNumbering read_docx_numbering(std::string_view numbering_xml) {
  DocxNumbering numbering;
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, numbering_xml)) return numbering;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (math::is_word_element(n, "abstractNum")) {
      const auto id = math::parse_u32(math::attribute(n, "abstractNumId").value_or(""));
      if (!id) return true;
      std::unordered_map<std::uint32_t, bool> levels;
      math::for_each_element(n, false, [&](pugi::xml_node lvl) {
        if (!math::is_word_element(lvl, "lvl")) return true;
        // A level without a readable index counts as level 0, and one without a format as
        // "bullet", which is not in the list and so stores false.
        const std::uint32_t level = math::parse_u32(math::attribute(lvl, "ilvl").value_or("")).value_or(0);
        const std::string_view format = descendant_val(lvl, "numFmt").value_or("bullet");
        levels[level] = one_of(format, kOrderedNumFormats);
        return true;
      });
      numbering.abstract_levels[*id] = std::move(levels);
    } else if (math::is_word_element(n, "num")) {
      // The two maps are filled independently, so a `num` may stand before the `abstractNum` it
      // refers to, and whether that target exists is not checked here.
      const auto id = math::parse_u32(math::attribute(n, "numId").value_or(""));
      if (!id) return true;
      pugi::xml_node abstract_ref;
      math::for_each_element(n, false, [&](pugi::xml_node c) {
        if (!math::is_word_element(c, "abstractNumId")) return true;
        abstract_ref = c;
        return false;
      });
      if (!abstract_ref) return true;
      if (auto abstract_id = math::parse_u32(math::attribute(abstract_ref, "val").value_or("")))
        numbering.num_to_abstract[*id] = *abstract_id;
    }
    return true;
  });
  return numbering;
}

std::optional<DocxParagraphRole> recognize_title_style(std::string_view style_id, const DocxStyleTable& styles) {
  const std::string lowered_id = utils::ascii_lower(style_id);
  if (one_of(lowered_id, kTitleStyleIds)) return DocxParagraphRole::Title;
  if (one_of(lowered_id, kSubtitleStyleIds)) return DocxParagraphRole::Subtitle;
  auto it = styles.find(std::string(style_id));
  if (it == styles.end()) return std::nullopt;
  const std::string name = utils::ascii_lower(utils::trim(it->second.name));
  // Subtitles are tested first, since "subtitle" also contains "title" and would pass the last
  // test below.
  if (contains(name, "subtitle") || contains(name, "sous-titre") || contains(name, "untertitel") ||
      contains(name, "副标题"))
    return DocxParagraphRole::Subtitle;
  // These must match in full: "标题 1" is a heading, not a title.
  if (name == "title" || name == "titel" || name == "titre" || name == "titulo" || name == "标题" || name == "título")
    return DocxParagraphRole::Title;
  // Comes before the exclusions below, so "page title" is a title while "title page" is not.
  if (name.ends_with(" title")) return DocxParagraphRole::Title;
  if (contains(name, "title") && !contains(name, "character") && !contains(name, "slide") && !contains(name, "page") &&
      !contains(name, "bibliography"))
    return DocxParagraphRole::Title;
  return std::nullopt;
}

std::optional<std::uint8_t> heading_level_from_style(std::string_view lowered) {
  if (contains(lowered, "heading")) return level_from_digits(lowered);
  if (contains(lowered, "标题")) {
    // Alone, the word names the title, which `recognize_title_style` handles; "标题 1" goes on and
    // gives level 1.
    if (lowered == "标题") return std::nullopt;
    return level_from_digits(lowered);
  }
  return std::nullopt;
}

DocxParagraphClass classify_docx_paragraph(std::string_view style_id, const DocxStyleTable& styles) {
  // Titles go first: a style named "Heading Title" ends in " title" and becomes Title although it
  // also holds "heading".
  if (auto role = recognize_title_style(style_id, styles)) return {*role, 0};
  const std::string lowered_id = utils::ascii_lower(style_id);
  // An id such as "Heading3" settles the level without the table; an id such as "a3" needs the
  // name looked up below.
  if (auto level = heading_level_from_style(lowered_id)) return {DocxParagraphRole::Heading, *level};
  auto it = styles.find(std::string(style_id));
  if (it != styles.end()) {
    const std::string name = utils::ascii_lower(utils::trim(it->second.name));
    if (auto level = heading_level_from_style(name)) return {DocxParagraphRole::Heading, *level};
  }
  return {};
}

}  // namespace papyrel::docx
