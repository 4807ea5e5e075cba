/*
 * Renders a block list into the bytes of a ZIP package and writes them to disk. Images are loaded
 * first as one batch; then the blocks go in order into one DocxExportState, which gathers body
 * elements, equations, numberings and header-row counts. The XML generated from that state is
 * patched and then zipped. Equations have to be patched first, because their placeholders are byte
 * ranges in the untouched XML and header-row edits would shift them. An error in patching or
 * zipping returns before the target file is touched.
 */
#include "docx/export/docx_export.h"

#include <algorithm>

#include "docx/export/equation_patch.h"
#include "docx/export/export_state.h"
#include "docx/export/package/package_writer.h"
#include "docx/export/runs.h"
#include "docx/export/tables.h"
#include "utils/atomic_file.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

// Matching ignores ASCII case but does not trim: "CENTER" gives Center, " center" gives nothing.
// An unknown keyword is no error; the caller then leaves the paragraph's justification as it was.
std::optional<wordml::Justification> alignment_keyword(const std::optional<std::string>& align) {
  if (!align) return std::nullopt;
  const std::string key = utils::ascii_lower(*align);
  if (key == "left" || key == "start") return wordml::Justification::Left;
  if (key == "center") return wordml::Justification::Center;
  if (key == "right" || key == "end") return wordml::Justification::Right;
  if (key == "justify" || key == "both") return wordml::Justification::Both;
  return std::nullopt;
}

void render_paragraph(DocxExportBlock::Paragraph block, DocxExportState& state) {
  if (!run_list_has_content(block.runs)) return;
  auto paragraph = build_docx_runs(std::move(block.runs), state.equations);
  if (block.word_style) paragraph.props.style = utils::trim(*block.word_style);
  if (auto jc = alignment_keyword(block.align)) paragraph.props.justification = jc;
  add_body_element(state, std::move(paragraph));
}

void render_heading(DocxExportBlock::Heading block, DocxExportState& state) {
  if (!run_list_has_content(block.runs)) return;
  auto paragraph = build_docx_runs(std::move(block.runs), state.equations);
  // Levels are clamped to the three heading styles the template defines: 0 and 1 give Heading1, 5
  // gives Heading3.
  paragraph.props.style = block.level <= 1 ? "Heading1" : block.level == 2 ? "Heading2" : "Heading3";
  paragraph.props.keep_next = true;
  paragraph.props.keep_lines = true;
  paragraph.props.widow_control = true;
  add_body_element(state, std::move(paragraph));
}

void render_list(std::vector<DocxListItemDto> items, std::uint32_t num_id, DocxExportState& state) {
  for (auto& item : items) {
    // A blank item adds no paragraph and so uses up no number: "a", "", "b" come out as 1 and 2.
    if (!run_list_has_content(item.runs)) continue;
    auto paragraph = build_docx_runs(std::move(item.runs), state.equations);
    paragraph.props.numbering = wordml::NumberingReference{num_id, 0};
    paragraph.props.widow_control = true;
    add_body_element(state, std::move(paragraph));
  }
}

// The first ordered list uses instance 42; each later one gets an instance of its own that
// restarts at 1, so a second list does not continue the first one's numbers.
std::uint32_t ordered_list_numbering(DocxExportState& state) {
  if (!state.ordered_list_seen) {
    state.ordered_list_seen = true;
    return kOrderedNumbering;
  }
  // The counter starts one above 42, so three ordered lists get 42, 43 and 44. Each new instance
  // points to the same abstract numbering and so keeps its "%1." format.
  const std::uint32_t id = state.next_numbering_id++;
  state.document.numberings.push_back({id, kOrderedNumbering, 1u});
  return id;
}

bool list_has_content(const std::vector<DocxListItemDto>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& item) { return run_list_has_content(item.runs); });
}

// `images` holds the prepared outcome of each image block, consumed in block order.
void render_block(DocxExportBlock block, std::vector<ImageOutcome>::iterator& images, DocxExportState& state) {
  std::visit(
      [&](auto&& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DocxExportBlock::Paragraph>) {
          render_paragraph(std::move(b), state);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Heading>) {
          render_heading(std::move(b), state);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::BulletList>) {
          render_list(std::move(b.items), kBulletNumbering, state);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::OrderedList>) {
          // The content check comes before the numbering call, so a list of blank items claims no
          // instance and the next list can still be the one that uses 42.
          if (list_has_content(b.items)) render_list(std::move(b.items), ordered_list_numbering(state), state);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Image>) {
          // The iterator moves on for each image block, even one that adds nothing to the body;
          // otherwise later images would receive the outcome of an earlier one.
          add_image_block(b, std::move(*images++), state);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Table>) {
          render_table_block(std::move(b), state);
        } else {
          render_bibliography_block(std::move(b), state);
        }
      },
      std::move(block.value));
}

}  // namespace

Result<std::string> render_docx(const std::optional<std::string>& document_id, std::vector<DocxExportBlock> blocks,
                                const DocxAssetResolver& resolve_asset) {
  if (blocks.empty()) return Err("No content to export");
  std::vector<const DocxExportBlock::Image*> image_blocks;
  for (const auto& block : blocks)
    if (const auto* image = std::get_if<DocxExportBlock::Image>(&block.value)) image_blocks.push_back(image);
  // The pointers refer into `blocks`, so loading has to finish before the loop below moves the
  // blocks out.
  auto images = load_image_blocks(image_blocks, document_id, resolve_asset);
  auto next_image = images.begin();

  DocxExportState state = new_docx_export_state();
  for (auto& block : blocks) render_block(std::move(block), next_image, state);
  // Catches input that has blocks but only blank ones, which the check at the top lets through.
  if (state.body_count == 0) return Err("No content to export");

  auto package = wordml::generate_package(state.document);
  auto& main = package.parts[package.main_part].data;
  PAPYREL_TRY(main, patch_docx_equations(main, state.equations, package.placeholders));
  // Tables without header rows keep their 0 in the list so that counts and tables stay aligned;
  // the pass is skipped only when no count is above 0.
  const bool has_header_rows = std::any_of(state.header_row_counts.begin(), state.header_row_counts.end(),
                                           [](std::uint64_t n) { return n > 0; });
  if (has_header_rows) {
    PAPYREL_TRY(main, mark_table_header_rows(main, state.header_row_counts));
  }

  auto zipped = wordml::zip_package(package.parts);
  if (!zipped) return Errf("Failed to write DOCX: {}", zipped.error());
  return std::move(*zipped);
}

Status write_docx_file(const std::filesystem::path& target, const std::optional<std::string>& document_id,
                       std::vector<DocxExportBlock> blocks, const DocxAssetResolver& resolve_asset) {
  PAPYREL_TRY(auto package, render_docx(document_id, std::move(blocks), resolve_asset));
  utils::AtomicWriteStep failed_step = utils::AtomicWriteStep::Create;
  if (auto written = utils::write_file_atomic(target, package, failed_step); !written) {
    if (failed_step == utils::AtomicWriteStep::Create) return Errf("Failed to create file: {}", written.error());
    return Errf("Failed to write DOCX: {}", written.error());
  }
  return {};
}

}  // namespace papyrel::docx
