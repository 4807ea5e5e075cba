/*
 * Turns the body into blocks in two passes. The first flattens the containers into a list of
 * paragraphs, tables and subtrees nested too deeply; the second converts that list in order,
 * adding to the shared walk state. List paragraphs gather in a pending list, which has to be
 * flushed before another kind of block is added, or the reading order would break. Other
 * paragraphs become inline items, have their equations settled and are split at their pictures.
 * Reaching the block or run limit ends the walk but keeps what was converted.
 */
#include "docx/import/xml/body.h"

#include <fmt/format.h>

#include "docx/import/xml/body_walk.h"
#include "docx/import/xml/inline.h"
#include "docx/import/xml/runs.h"
#include "docx/import/xml/styles.h"
#include "math/xml_names.h"
#include "pdf/text_cleanup.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

// The number written beside an equation: "(3)", "[12]", "3-1", "（4）", "7.".
const utils::Regex& equation_label_pattern() {
  // Compiled once, on first use. The pattern is anchored at both ends, so "(3)" matches but "see
  // (3)" does not.
  static const utils::Regex re =
      *utils::Regex::compile("^[\\s\\(\uFF08\\[]*\\d+(?:\\s*[-\u2013\u2014]\\s*\\d+)?[\\)\uFF09\\]\\.]?\\s*$");
  return re;
}

// What the import takes from a paragraph's w:pPr (the writer's own record of it is
// wordml::WordParagraphProperties, which holds what the export writes).
struct ImportedParagraphProperties {
  std::optional<std::string> style_id;
  // Already the block model's value, not the raw w:jc one; absent when the paragraph has no w:jc
  // of its own.
  std::optional<std::string> align;
  std::optional<std::uint32_t> num_id;  // set for a list paragraph
  std::uint32_t level = 0;
  // A sign of an equation laid out with tab stops, used by settle_equations.
  bool center_or_right_tab = false;
};

// Reads only what the paragraph states itself. Numbering or alignment that would come from its
// style is not looked up, so those fields stay unset.
ImportedParagraphProperties read_paragraph_properties(pugi::xml_node paragraph) {
  ImportedParagraphProperties props;
  auto ppr = math::first_word_child(paragraph, "pPr");
  if (!ppr) return props;
  if (auto style = math::first_word_child(ppr, "pStyle"))
    if (auto val = math::attribute(style, "val")) props.style_id = std::string(*val);
  if (auto jc = math::first_word_child(ppr, "jc"))
    if (auto val = math::attribute(jc, "val")) props.align = docx_align_from_jc(*val);
  if (auto numpr = math::first_word_child(ppr, "numPr")) {
    std::optional<std::uint32_t> num_id;
    if (auto id = math::first_word_child(numpr, "numId"))
      num_id = math::parse_u32(math::attribute(id, "val").value_or(""));
    // Numbering id 0 removes the numbering from the paragraph: it is not a list item.
    if (num_id && *num_id != 0) props.num_id = num_id;
    if (auto ilvl = math::first_word_child(numpr, "ilvl"))
      props.level = math::parse_u32(math::attribute(ilvl, "val").value_or("")).value_or(0);
  }
  if (auto tabs = math::first_word_child(ppr, "tabs")) {
    math::for_each_element(tabs, false, [&](pugi::xml_node tab) {
      if (!math::is_word_element(tab, "tab")) return true;
      const auto val = math::attribute(tab, "val");
      if (val && (*val == "center" || *val == "right")) props.center_or_right_tab = true;
      return !props.center_or_right_tab;
    });
  }
  return props;
}

template <class T>
bool holds_any(const DocxInlineItems& items) {
  for (const auto& item : items)
    if (std::holds_alternative<T>(item)) return true;
  return false;
}

// A paragraph that holds only equations (and perhaps their number) sets them apart on their own
// line when it is aligned or tabbed like a display equation, or holds exactly one.
DocxInlineItems settle_equations(DocxInlineItems items, const ImportedParagraphProperties& props) {
  // With a picture present the paragraph is not a pure equation line, so its equations stay as
  // they are.
  if (holds_any<DocxImageItem>(items)) return items;
  // One display equation already sets the paragraph apart, so the inline equations beside it are
  // promoted too.
  if (holds_any<DocxDisplayMathItem>(items)) return promote_inline_math(std::move(items));
  std::size_t inline_math = 0;
  std::string text;
  for (const auto& item : items) {
    if (std::holds_alternative<DocxInlineMathItem>(item)) ++inline_math;
    if (const auto* t = std::get_if<DocxTextItem>(&item)) text += t->text;
    if (std::holds_alternative<DocxLineBreakItem>(item)) text += "\n";
  }
  if (inline_math == 0) return items;
  bool equation_paragraph = utils::is_blank(text);
  if (!equation_paragraph) {
    // Tabs are dropped wherever they stand: "\t(3)" leaves "(3)", which the label pattern accepts.
    std::string untabbed;
    for (char c : text)
      if (c != '\t') untabbed.push_back(c);
    const std::string rest = utils::trim(untabbed);
    equation_paragraph = rest.empty() || equation_label_pattern().is_match(rest);
  }
  if (!equation_paragraph) return items;
  // Two inline equations in a paragraph aligned "start" and without such a tab stay inline, while
  // a single one is promoted whatever the alignment.
  const bool aligned = props.align && (*props.align == "center" || *props.align == "end" || *props.align == "both");
  if (aligned || props.center_or_right_tab || inline_math == 1) return promote_inline_math(std::move(items));
  return items;
}

// Adds one block for a stretch without pictures, or nothing when its runs show no content, so the
// gaps around pictures leave no blank paragraphs. A heading keeps its level and runs but not the
// alignment.
void push_paragraph_block(std::vector<DocxExportBlock>& blocks, const DocxInlineItems& stretch,
                          const DocxParagraphClass& kind, const std::optional<std::string>& align) {
  auto runs = assemble_docx_runs(stretch);
  if (!any_run_shows_content(runs)) return;
  if (kind.role == DocxParagraphRole::Heading) {
    blocks.push_back({DocxExportBlock::Heading{kind.level, std::move(runs)}});
    return;
  }
  std::optional<std::string> word_style;
  if (kind.role == DocxParagraphRole::Title) word_style = "Title";
  if (kind.role == DocxParagraphRole::Subtitle) word_style = "Subtitle";
  blocks.push_back({DocxExportBlock::Paragraph{std::move(runs), std::move(word_style), align}});
}

// Splits the paragraph at its pictures: text before, the image, text after, ...
void emit_docx_paragraph(std::vector<DocxExportBlock>& blocks, const DocxInlineItems& items,
                         const DocxParagraphClass& kind, const std::optional<std::string>& align) {
  DocxInlineItems stretch;
  for (const auto& item : items) {
    if (const auto* image = std::get_if<DocxImageItem>(&item)) {
      push_paragraph_block(blocks, stretch, kind, align);
      stretch.clear();
      push_image_block(blocks, image->relative_path, image->caption);
    } else {
      stretch.push_back(item);
    }
  }
  // The text after the last picture, or the whole paragraph when it has none.
  push_paragraph_block(blocks, stretch, kind, align);
}

// Whether `runs` are plain text that repeats the caption of the image block just added.
bool repeats_image_caption(const std::vector<DocxExportBlock>& blocks, const std::vector<DocxExportRun>& runs) {
  if (blocks.empty()) return false;
  const auto* image = std::get_if<DocxExportBlock::Image>(&blocks.back().value);
  if (!image || !image->caption) return false;
  std::string text;
  for (const auto& run : runs) {
    // An equation cannot be compared with the caption as text, so such a paragraph is kept.
    if (run.math_latex) return false;
    text += run.text;
  }
  return utils::trim(text) == utils::trim(*image->caption);
}

// DeepContent stands for a container beyond the nesting limit, of which only the text is kept.
enum class BlockKind { Paragraph, Table, DeepContent };

// The node is a handle into the parsed document, which must outlive this list.
struct BodyBlock {
  pugi::xml_node node;
  BlockKind kind;
};

// The paragraphs and tables of a container, with content controls and custom XML entered.
void collect_body_blocks(pugi::xml_node element, int depth, std::vector<BodyBlock>& out) {
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (math::is_word_element(child, "p")) {
      out.push_back({child, BlockKind::Paragraph});
    } else if (math::is_word_element(child, "tbl")) {
      out.push_back({child, BlockKind::Table});
    } else if (math::is_word_element(child, "sdt") || math::is_word_element(child, "sdtContent") ||
               math::is_word_element(child, "customXml")) {
      // Bounds the recursion, so heavily nested controls cannot exhaust the stack. The container
      // is recorded as one entry, and convert still recovers its text.
      if (depth + 1 > math::kMaxXmlDepth) {
        out.push_back({child, BlockKind::DeepContent});
      } else {
        collect_body_blocks(child, depth + 1, out);
      }
    }
  }
}

// Converts one collected element per call against the shared walk. It holds references only, so
// the walk and the styles must outlive it, and the caller has to stop at the first false.
class BodyWalker {
 public:
  BodyWalker(DocxBodyWalk& walk, const DocxStyleTable& styles) : walk_(walk), styles_(styles) {}

  // False when the walk was truncated.
  bool convert(const BodyBlock& block) {
    // Tested between elements; the pending list is flushed first, so the items gathered before the
    // budget ran out are kept.
    if (walk_.context.runs != nullptr && walk_.context.runs->spent()) {
      flush_pending_list(walk_);
      push_warning_unique(walk_.context.warnings, docx_runs_truncated_warning());
      return false;
    }
    switch (block.kind) {
      case BlockKind::Table:
        // The gathered items precede the table in the document, so their list block has to be
        // added first.
        flush_pending_list(walk_);
        if (at_limit()) return truncate();
        convert_docx_table(walk_, block.node);
        return true;
      case BlockKind::Paragraph: return convert_paragraph(block.node);
      case BlockKind::DeepContent: {
        flush_pending_list(walk_);
        if (at_limit()) return truncate();
        push_warning_unique(walk_.context.warnings, math::kDeepNestingWarning);
        // The text of the whole subtree becomes one plain paragraph, without style, alignment or
        // pictures.
        std::string text = math::subtree_text(block.node, "t", math::XmlNs::Word);
        if (!utils::is_blank(text))
          walk_.blocks.push_back({DocxExportBlock::Paragraph{
              {plain_text_run(pdf::normalize_extracted_chars(text))}, std::nullopt, std::nullopt}});
        return true;
      }
    }
    return true;
  }

 private:
  // Tested before an element is converted, so a paragraph that its pictures split into several
  // blocks can end past the limit.
  bool at_limit() const { return walk_size(walk_) >= MAX_DOCX_BODY_BLOCKS; }

  bool truncate() {
    walk_.context.warnings.push_back(
        fmt::format("Document truncated after {} blocks (limit {}).", MAX_DOCX_BODY_BLOCKS, MAX_DOCX_BODY_BLOCKS));
    return false;
  }

  bool convert_paragraph(pugi::xml_node paragraph) {
    const ImportedParagraphProperties props = read_paragraph_properties(paragraph);
    // Equations are settled before the runs are assembled, because the list, caption and paragraph
    // branches below all work from the settled items.
    DocxInlineItems items = settle_equations(collect_paragraph_inlines(paragraph, walk_.context), props);
    auto runs = assemble_docx_runs(items);
    const bool shows = any_run_shows_content(runs);
    // A numbered paragraph that shows nothing is not an item: it falls through, closes the pending
    // list and leaves only its pictures, if it has some.
    if (props.num_id && shows) {
      if (at_limit()) {
        flush_pending_list(walk_);
        return truncate();
      }
      add_docx_list_item(walk_, std::move(runs), *props.num_id, props.level, items);
      return true;
    }
    // Also reached by empty paragraphs, so a blank line between two list paragraphs splits them
    // into two lists.
    flush_pending_list(walk_);
    if (at_limit()) return truncate();
    if (!shows && !holds_any<DocxImageItem>(items)) return true;
    // Our export writes an image's caption as the picture's alt text (the image block's caption)
    // and again as the "Caption" paragraph under it: that paragraph is the caption already read,
    // and reading it as a paragraph would add one to the document on every export and import.
    if (props.style_id == "Caption" && !holds_any<DocxImageItem>(items) && repeats_image_caption(walk_.blocks, runs))
      return true;
    // Without a style id the default class applies; the style table is not asked for a default
    // paragraph style.
    const DocxParagraphClass kind =
        props.style_id ? classify_docx_paragraph(*props.style_id, styles_) : DocxParagraphClass{};
    emit_docx_paragraph(walk_.blocks, items, kind, props.align);
    return true;
  }

  DocxBodyWalk& walk_;
  const DocxStyleTable& styles_;
};

}  // namespace

// Values not listed, "left" among them, become "start". "distribute" has no counterpart of its own
// and is treated as justified text.
std::string docx_align_from_jc(std::string_view val) {
  if (val == "center") return "center";
  if (val == "right" || val == "end") return "end";
  if (val == "both" || val == "distribute") return "both";
  return "start";
}

DocxInlineItems promote_inline_math(DocxInlineItems items) {
  // The new item is built completely, moving the LaTeX out, before the assignment replaces the old
  // item that `math` points into.
  for (auto& item : items)
    if (auto* math = std::get_if<DocxInlineMathItem>(&item)) item = DocxDisplayMathItem{std::move(math->latex), math->converted};
  return items;
}

void push_image_block(std::vector<DocxExportBlock>& blocks, const std::string& relative_path,
                      const std::optional<std::string>& caption) {
  if (utils::is_blank(relative_path)) return;
  blocks.push_back({DocxExportBlock::Image{relative_path, caption}});
}

std::vector<DocxExportBlock> docx_convert_body(pugi::xml_node body, const DocxStyleTable& styles,
                                               const DocxNumbering& numbering, DocxWarnings& warnings,
                                               const DocxTargets& image_targets, const DocxTargets& hyperlink_targets,
                                               DocxRunBudget* runs) {
  // The list and table counters are not named here and start at zero. `runs` may be null, and then
  // no run budget applies.
  DocxBodyWalk walk{DocxInlineContext{warnings, image_targets, hyperlink_targets, runs}, numbering, {}, std::nullopt,
                    false};
  std::vector<BodyBlock> elements;
  collect_body_blocks(body, 0, elements);
  BodyWalker walker(walk, styles);
  // Each path on which convert returns false has already flushed the pending list, so the early
  // return loses no items.
  for (const auto& element : elements)
    if (!walker.convert(element)) return std::move(walk.blocks);
  // A list that runs to the end of the body has no later block to close it.
  flush_pending_list(walk);
  return std::move(walk.blocks);
}

}  // namespace papyrel::docx
