/*
 * Builds the starting state of an export and holds helpers shared by the rendering code. Page,
 * defaults, styles and numberings are filled in once from constants; after that the renderers
 * append to the body through add_body_element and refer to styles and numberings by id.
 */
#include "docx/export/export_state.h"

#include "utils/text.h"

namespace papyrel::docx {

namespace {

using wordml::Justification;

wordml::FontSet export_fonts() {
  return {"Times New Roman", "Times New Roman", "Noto Serif CJK SC", "Times New Roman"};
}

// Sizes are in half-points and distances in twentieths of a point: size 32 is 16 pt, a `before` of
// 240 is 12 pt. An empty optional leaves that property unset in the style.
struct StyleRow {
  std::string_view id, name;
  std::optional<Justification> justification;
  std::optional<std::uint32_t> outline_level;
  bool bold, italic;
  std::uint32_t size;
  std::optional<std::uint32_t> before, after, line, indent_left, indent_hanging;
};

// The renderers write these ids as literals, such as "Heading1" and "Caption", so renaming one
// here means changing it there.
const StyleRow kStyles[] = {
    {"Title", "Title", Justification::Center, {}, true, false, 48, {}, 160, {}, {}, {}},
    {"Subtitle", "Subtitle", Justification::Center, {}, false, false, 28, {}, 100, {}, {}, {}},
    {"Heading1", "Heading 1", {}, 0, true, false, 32, 240, 100, {}, {}, {}},
    {"Heading2", "Heading 2", {}, 1, true, false, 28, 200, 80, {}, {}, {}},
    {"Heading3", "Heading 3", {}, 2, true, false, 24, 160, 60, {}, {}, {}},
    {"Caption", "Caption", Justification::Center, {}, false, true, 20, 60, 140, {}, {}, {}},
    {"Bibliography", "Bibliography", {}, {}, false, false, 21, {}, 80, 264, 480, 480},
};

}  // namespace

DocxExportState new_docx_export_state() {
  DocxExportState state;
  auto& doc = state.document;
  // The width of 12240 less two margins of 1440 leaves 9360, which is kTextWidth; the two must
  // change together.
  doc.page = {12240, 15840, 1440, 1440, 1440, 1440, 720, 720, 0};
  doc.defaults.fonts = export_fonts();
  doc.defaults.size = 22;
  doc.defaults.spacing = {std::nullopt, 120u, 276u};
  for (const auto& row : kStyles) {
    wordml::ParagraphStyle s;
    s.id = row.id;
    s.name = row.name;
    s.based_on = "Normal";
    s.justification = row.justification;
    s.outline_level = row.outline_level;
    s.bold = row.bold;
    s.italic = row.italic;
    s.size = row.size;
    s.color = "000000";
    s.fonts = export_fonts();
    s.spacing = {row.before, row.after, row.line};
    s.indent_left = row.indent_left;
    s.indent_hanging = row.indent_hanging;
    doc.styles.push_back(std::move(s));
  }
  doc.abstract_numberings.push_back({kBulletNumbering, {1, "bullet", "\u2022", Justification::Left, 720, 360}});
  // The abstract numbering and its first instance share one id, and no start override is set.
  doc.numberings.push_back({kBulletNumbering, kBulletNumbering, std::nullopt});
  doc.abstract_numberings.push_back({kOrderedNumbering, {1, "decimal", "%1.", Justification::Left, 720, 360}});
  doc.numberings.push_back({kOrderedNumbering, kOrderedNumbering, std::nullopt});
  return state;
}

// Only text and math count: a run that has a link target but blank text is still empty.
bool run_list_has_content(const DocxRunList& runs) {
  for (const auto& run : runs) {
    if (run.math_latex && !utils::is_blank(*run.math_latex)) return true;
    if (!utils::is_blank(run.text)) return true;
  }
  return false;
}

// render_docx decides by this count whether there is anything to export, so an element pushed
// straight into the body would go unnoticed.
void add_body_element(DocxExportState& state, wordml::BodyElement element) {
  state.document.body.push_back(std::move(element));
  ++state.body_count;
}

wordml::WordParagraph note_paragraph(std::string_view text) {
  wordml::WordRun run;
  run.props.italic = true;
  run.content.push_back({wordml::RunContentKind::Text, std::string(text)});
  wordml::WordParagraph paragraph;
  paragraph.items.emplace_back(std::move(run));
  return paragraph;
}

}  // namespace papyrel::docx
