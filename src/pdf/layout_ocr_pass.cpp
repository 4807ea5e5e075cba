#include "pdf/layout_ocr_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "pdf/layout/doclayout_model.h"
#include "pdf/layout_reconstruction.h"
#include "pdf/ocr/line_ocr.h"
#include "pdf/page_rebuild.h"
#include "pdf/text_quality.h"
#include "pdf/word_vocabulary.h"
#include "utils/app_log.h"

namespace papyrel::pdf {

namespace {

bool ocr_switched_off() {
  const char* v = std::getenv("PAPYREL_PDF_OCR");
  return v != nullptr && std::strcmp(v, "off") == 0;
}

bool has_unreadable_issue(const StructuredBlock& block) {
  for (const auto& issue : block.quality_issues)
    if (issue == "lowReadableCharacterRatio" || issue == "garbledUnicode" || issue == "noText") return true;
  return false;
}

bool role_is(const StructuredBlock& block, const char* role) { return block.role && *block.role == role; }

struct PassState {
  PdfTextExtraction result;
  std::size_t layout_pages = 0;
  std::function<bool(std::string_view)> known_word;  // absent without a tokenizer vocabulary
  // Pages read again only for their unknown words, and how many of them OCR read better. Text in
  // another language than the vocabulary's also has unknown words, and OCR reads it no better:
  // after two such pages and no better one the document is taken to be such a text.
  std::size_t unknown_word_pages = 0;
  std::size_t unknown_word_pages_bettered = 0;
  bool unknown_words_are_language() const { return unknown_word_pages >= 2 && unknown_word_pages_bettered == 0; }
};

// Why a page is read whole by OCR: an unreadable page (the score rule), or a text layer that reads
// as junk although its score passes.
enum class WholePageNeed { none, low_quality, garbled };

void ocr_regions_of_page(PassState& state, const OcrEngine& engine, const RenderedPage& bitmap, StructuredPage& page,
                         const std::vector<std::size_t>& candidates) {
  bool replaced = false;
  for (std::size_t index : candidates) {
    ++state.result.ocr_regions_checked;
    StructuredBlock& old_block = page.blocks[index];
    auto ocr = ocr_region(engine, bitmap, *old_block.bbox);
    if (!ocr) {
      state.result.warnings.push_back(fmt::format("OCR page {} region skipped: {}", page.page, ocr.error()));
      continue;
    }
    ocr->role = old_block.role;
    ocr->bbox = old_block.bbox;
    if (ocr_block_is_better(old_block, *ocr)) {
      old_block = std::move(*ocr);
      ++state.result.ocr_regions_used;
      replaced = true;
    }
  }
  if (replaced) {
    std::vector<StructuredBlock> blocks = std::move(page.blocks);
    page.blocks.clear();
    rebuild_page_from_blocks(page, std::move(blocks));
  }
}

void ocr_whole_page(PassState& state, const OcrEngine& engine, const RenderedPage& bitmap, StructuredPage& page,
                    const std::vector<LayoutBox>& boxes, WholePageNeed need, const TextGarble& garble) {
  auto ocr = ocr_page(engine, bitmap);
  ++state.result.ocr_regions_checked;
  if (!ocr) {
    state.result.warnings.push_back(fmt::format("OCR page {} skipped: {}", page.page, ocr.error()));
    return;
  }
  if (!boxes.empty()) reconstruct_blocks_from_layout(*ocr, boxes);
  const std::size_t o = count_visible_chars(page.text);
  const std::size_t v = count_visible_chars(ocr->text);
  const TextGarble reading = measure_text_garble(ocr->text, state.known_word);
  const bool scores_better = o < 24 || ocr->quality_score > page.quality_score + 0.04f;
  // A garbled layer is also replaced by a reading with real words; one whose score passes, only so.
  const bool reads_better = text_is_garbled(garble) && reads_better_than(reading, garble);
  // A layer that reads as words, however short or poorly scored, is replaced only by a reading
  // that keeps its words and reads as words itself: OCR that read the page's marks and shapes as
  // letters ("DIIDIDD", CJK junk) replaces no text.
  const bool layer_reads_as_words = garble.words > 0 && !mostly_unknown_words(garble) && !has_unmapped_glyphs(garble);
  const bool keeps_the_layer =
      !layer_reads_as_words || (keeps_words_of(page.text, ocr->text) && !mostly_unknown_words(reading));
  const bool accept =
      keeps_the_layer && (need == WholePageNeed::garbled ? reads_better : (scores_better || reads_better));
  if (need == WholePageNeed::garbled && !has_unmapped_glyphs(garble)) {
    ++state.unknown_word_pages;
    if (reads_better) ++state.unknown_word_pages_bettered;
  }
  if (v >= 16 && accept) {
    ocr->chars = std::move(page.chars);
    page = std::move(*ocr);
    ++state.result.ocr_regions_used;
  }
}

void process_page(PassState& state, const std::string& path, LayoutOcrResources& res, StructuredPage& page) {
  std::vector<LayoutBox> boxes;
  // The 1400-pixel render only feeds the layout model; without a model it is not made.
  if (res.renderer && res.detector) {
    auto rendered = render_pdf_page(*res.renderer, path, page.page, kLayoutRenderWidth);
    if (rendered) {
      auto detected = detect_layout_cached(*res.detector, path, *rendered);
      if (detected) boxes = std::move(*detected);
    }
    if (!boxes.empty()) {
      reconstruct_blocks_from_layout(page, boxes);
      ++state.layout_pages;
    }
  }

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < page.blocks.size(); ++i)
    if (page.blocks[i].bbox && block_needs_ocr(page.blocks[i])) candidates.push_back(i);
  WholePageNeed need = WholePageNeed::none;
  TextGarble garble;
  if (candidates.empty()) {
    garble = measure_text_garble(page.text, state.known_word);
    if (page.quality_score < 0.62f && std::none_of(page.blocks.begin(), page.blocks.end(), [](const StructuredBlock& b) {
          return is_text_role(b.role);
        })) {
      need = WholePageNeed::low_quality;
    } else if (has_unmapped_glyphs(garble) || (has_unknown_words(garble) && !state.unknown_words_are_language())) {
      need = WholePageNeed::garbled;
    }
  }
  if (!res.engine || !res.renderer || (candidates.empty() && need == WholePageNeed::none)) return;

  auto bitmap = render_pdf_page(*res.renderer, path, page.page, kOcrRenderWidth);
  if (!bitmap) {
    state.result.warnings.push_back(fmt::format("OCR page {} render skipped: {}", page.page, bitmap.error()));
    return;
  }
  if (!candidates.empty()) {
    ocr_regions_of_page(state, *res.engine, *bitmap, page, candidates);
  } else {
    ocr_whole_page(state, *res.engine, *bitmap, page, boxes, need, garble);
  }
}

}  // namespace

bool block_needs_ocr(const StructuredBlock& block) {
  if (role_is(block, "table") || role_is(block, "figure") || role_is(block, "abandon") || role_is(block, "formula"))
    return false;
  if (has_unreadable_issue(block)) return true;
  return role_is(block, "plain_text") && block.quality_score < 0.62f;
}

bool ocr_block_is_better(const StructuredBlock& old_block, const StructuredBlock& ocr_block) {
  const std::size_t o = count_visible_chars(old_block.normalized_text);
  const std::size_t v = count_visible_chars(ocr_block.normalized_text);
  if (ocr_block.normalized_text.empty() || v < 8) return false;
  if (has_unreadable_issue(old_block)) return ocr_block.quality_score > old_block.quality_score + 0.02f && v >= o / 2;
  const bool old_weak = !(old_block.quality_score >= 0.62f) || o < 16;  // a NaN score counts as weak
  if (v >= 16 && old_weak) return ocr_block.quality_score > old_block.quality_score + 0.04f;
  return false;
}

PdfTextExtraction run_layout_and_ocr_pass_with(std::vector<StructuredPage> pages, const std::string& path,
                                               LayoutOcrResources& resources, std::vector<std::string> warnings) {
  PassState state;
  state.result.warnings = std::move(warnings);
  if (const WordVocabulary* vocabulary = shared_word_vocabulary())
    state.known_word = [vocabulary](std::string_view word) { return vocabulary->contains(word); };
  for (auto& page : pages) {
    // An abandoned job stops here; the pages keep the text they have.
    if (resources.renderer && resources.renderer->pdfium.abort_requested()) break;
    process_page(state, path, resources, page);
  }
  resources.engine.reset();
  resources.detector.reset();
  resources.renderer.reset();
  if (state.layout_pages > 0)
    state.result.warnings.push_back(
        fmt::format("DocLayout reconstructed semantic text blocks on {} page(s).", state.layout_pages));
  state.result.pages = std::move(pages);
  return std::move(state.result);
}

PdfTextExtraction run_layout_and_ocr_pass(std::vector<StructuredPage> pages, const std::string& path) {
  const bool ocr_on = !ocr_switched_off();
  LayoutOcrResources resources;
  std::vector<std::string> warnings;
  if (auto renderer = load_pdfium()) resources.renderer = std::move(*renderer);
  if (auto detector = load_doclayout_model()) resources.detector = std::move(*detector);
  if (ocr_on) {
    auto engine = load_ocr_engine();
    if (engine) {
      resources.engine = std::move(*engine);
    } else if (resources.renderer) {
      // The warning keeps its fixed text; the log says what really failed.
      warnings.push_back(std::string("OCR fallback unavailable: ") + kOcrModelsMissing);
      utils::append_app_log(fmt::format("[pdf_ocr] OCR fallback unavailable: {}", engine.error()));
    }
  }
  return run_layout_and_ocr_pass_with(std::move(pages), path, resources, std::move(warnings));
}

}  // namespace papyrel::pdf
