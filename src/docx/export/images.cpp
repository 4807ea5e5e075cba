/*
 * Loads pictures in parallel, then places them in the document one at a time. load_image_blocks
 * shares the work between pool threads and the calling thread and touches no export state, so the
 * shared document needs no lock. add_image_block later takes each outcome in block order and adds
 * nothing, a note, or a picture with an optional caption. A picture that fails to load becomes a
 * visible note instead of an error, so it does not stop the export.
 */
#include "docx/export/images.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include "utils/files.h"
#include "utils/image.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

ImageOutcome note(std::string text) {
  ImageOutcome out;
  out.kind = ImageOutcome::Kind::Note;
  out.note = std::move(text);
  return out;
}

// Errors are "decode image: {}" or "encode png: {}".
Result<ImageOutcome> load_as_png(const std::filesystem::path& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) return Errf("decode image: {}", bytes.error());
  auto decoded = utils::decode_image(*bytes);
  if (!decoded) return Errf("decode image: {}", decoded.error());
  ImageOutcome out;
  out.kind = ImageOutcome::Kind::Picture;
  out.width = decoded->width;
  out.height = decoded->height;
  // A PNG file that decodes cleanly already is the PNG of its full pixels; encoding it again
  // would only cost time.
  if (utils::sniff_image_format(*bytes) == utils::ImageFormat::Png) {
    out.png = std::move(*bytes);
    return out;
  }
  auto png = utils::encode_png(*decoded, utils::PngSpeed::Fast);
  if (!png) return Errf("encode png: {}", png.error());
  out.png = std::move(*png);
  return out;
}

}  // namespace

// One factor scales both sides, which keeps the proportions, and it is capped at 1 so that small
// pictures are not enlarged. A picture three times the maximum width and one pixel high gets a
// factor of 1/3; its height rounds to 0 and is raised to 1. A side of 0 counts as 1 in the
// divisions.
DisplaySize fit_image(std::uint32_t width, std::uint32_t height) {
  const double w = width == 0 ? 1.0 : width;
  const double h = height == 0 ? 1.0 : height;
  const double sx = kImageMaxWidthPx / w;
  const double sy = kImageMaxHeightPx / h;
  double s = std::isnan(sx) ? sy : std::min(sx, sy);
  s = std::min(s, 1.0);
  auto side = [&](std::uint32_t pixels) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(pixels) * s)));
  };
  return {side(width), side(height)};
}

ImageOutcome load_image_block(const DocxExportBlock::Image& block, const std::optional<std::string>& document_id,
                              const DocxAssetResolver& resolve_asset) {
  const std::string path = utils::trim(block.relative_path);
  // Tested before the document id, so a block with a blank path gives a default outcome and not
  // the note about the missing id.
  if (path.empty()) return {};
  if (!document_id) return note("[Image export requires document id; re-export from the document list]");
  auto resolved = resolve_asset(*document_id, path);
  if (!resolved) return note(fmt::format("[Image file not found: {}]", resolved.error()));
  auto image = load_as_png(*resolved);
  if (!image) return note(fmt::format("[Image could not be embedded: {}]", image.error()));
  return std::move(*image);
}

std::vector<ImageOutcome> load_image_blocks(const std::vector<const DocxExportBlock::Image*>& blocks,
                                            const std::optional<std::string>& document_id,
                                            const DocxAssetResolver& resolve_asset) {
  std::vector<ImageOutcome> out(blocks.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // `fetch_add` hands out each index once, so no two threads write the same slot and the results
    // stay in block order whichever thread finishes first.
    for (std::size_t i; (i = next.fetch_add(1)) < blocks.size();) {
      try {
        out[i] = load_image_block(*blocks[i], document_id, resolve_asset);
      } catch (const std::exception& e) {
        out[i] = note(fmt::format("[Image could not be embedded: decode image: {}]", e.what()));
      }
    }
  };
  // The calling thread works too, hence one helper fewer: 5 images on 4 hardware threads give 3
  // helpers, 1 image gives none. The core count may be reported as 0, so it is raised to 1.
  const std::size_t helpers =
      std::min<std::size_t>(blocks.size(), std::max(1u, std::thread::hardware_concurrency())) - (blocks.empty() ? 0 : 1);
  std::latch done(static_cast<std::ptrdiff_t>(helpers));
  for (std::size_t h = 0; h < helpers; ++h) {
    utils::spawn_blocking([&] {
      work();
      done.count_down();
    });
  }
  work();
  // The helpers use this function's locals by reference, so it must not return before all of them
  // have finished.
  done.wait();
  return out;
}

void add_image_block(const DocxExportBlock::Image& block, ImageOutcome outcome, DocxExportState& state) {
  if (outcome.kind == ImageOutcome::Kind::Nothing) return;
  if (outcome.kind == ImageOutcome::Kind::Note) {
    add_body_element(state, note_paragraph(outcome.note));
    return;
  }
  const DisplaySize size = fit_image(outcome.width, outcome.height);
  const std::string caption = block.caption ? utils::trim(*block.caption) : std::string();
  auto& media = state.document.media;
  // The bytes go in first because the picture refers to them by index, the last one in `media`.
  media.push_back({std::move(outcome.png)});

  wordml::WordRun picture_run;
  picture_run.picture =
      wordml::Picture{media.size() - 1, size.width * kEmuPerPixel, size.height * kEmuPerPixel, caption};
  wordml::WordParagraph picture;
  picture.props.justification = wordml::Justification::Center;
  // Keeps the picture on the same page as its caption; without a caption there is nothing to hold
  // it to.
  picture.props.keep_next = !caption.empty();
  picture.items.emplace_back(std::move(picture_run));
  add_body_element(state, std::move(picture));

  if (caption.empty()) return;
  wordml::WordRun caption_run;
  caption_run.content.push_back({wordml::RunContentKind::Text, caption});
  wordml::WordParagraph caption_paragraph;
  caption_paragraph.props.style = "Caption";
  caption_paragraph.props.justification = wordml::Justification::Center;
  caption_paragraph.items.emplace_back(std::move(caption_run));
  add_body_element(state, std::move(caption_paragraph));
}

}  // namespace papyrel::docx
