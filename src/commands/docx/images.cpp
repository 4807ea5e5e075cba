/*
 * Turns an image block of an export into a centered picture paragraph, with a caption paragraph
 * when there is one. The asset is resolved, loaded as PNG and scaled, its bytes go into the
 * document's media list, and the picture refers to them by index. A failure on the way adds a note
 * paragraph in place of the picture, so one bad image does not stop the export.
 */
#include "commands/docx/images.h"

#include <algorithm>
#include <cmath>

#include "utils/files.h"
#include "utils/image_codec.h"
#include "utils/text.h"

namespace papyrel::commands::docx {

namespace {

// Reads, decodes and (when needed) re-encodes the asset; errors are "decode image: {}" or
// "encode png: {}".
struct EmbeddedImage {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<EmbeddedImage> load_as_png(const std::filesystem::path& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) return Errf("decode image: {}", bytes.error());
  // Decoding is needed even for a PNG, since it supplies the pixel size and rejects a damaged file
  // before it is embedded.
  auto decoded = utils::decode_image(*bytes);
  if (!decoded) return Errf("decode image: {}", decoded.error());
  EmbeddedImage out{{}, decoded->width, decoded->height};
  // A PNG file that decodes cleanly already is the PNG of its full pixels; encoding it again
  // would only cost time.
  if (utils::detect_image_format(*bytes) == utils::ImageFormat::Png) {
    out.png = std::move(*bytes);
    return out;
  }
  auto png = utils::encode_png(*decoded);
  if (!png) return Errf("encode png: {}", png.error());
  out.png = std::move(*png);
  return out;
}

}  // namespace

DisplaySize fit_image(std::uint32_t width, std::uint32_t height) {
  // A zero side counts as 1 to avoid dividing by zero.
  const double w = width == 0 ? 1.0 : width;
  const double h = height == 0 ? 1.0 : height;
  const double sx = kImageMaxWidthPx / w;
  const double sy = kImageMaxHeightPx / h;
  double s = std::isnan(sx) ? sy : std::min(sx, sy);
  s = std::min(s, 1.0);
  auto side = [&](std::uint32_t pixels) {
    // No side falls below 1: 3 pixels at scale 0.1 round to 0 and are raised to 1.
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(pixels) * s)));
  };
  return {side(width), side(height)};
}

void render_image_block(const DocxExportBlock::Image& block, const std::optional<std::string>& document_id,
                        DocxExportState& state, const DocxAssetResolver& resolve_asset) {
  const std::string path = utils::trim(block.relative_path);
  if (path.empty()) return;
  if (!document_id) {
    add_body_element(state, note_paragraph("[Image export requires document id; re-export from the document list]"));
    return;
  }
  auto resolved = resolve_asset(*document_id, path);
  if (!resolved) {
    add_body_element(state, note_paragraph(fmt::format("[Image file not found: {}]", resolved.error())));
    return;
  }
  auto image = load_as_png(*resolved);
  if (!image) {
    add_body_element(state, note_paragraph(fmt::format("[Image could not be embedded: {}]", image.error())));
    return;
  }

  const DisplaySize size = fit_image(image->width, image->height);
  const std::string caption = block.caption ? utils::trim(*block.caption) : std::string();
  auto& media = state.document.media;
  // The push must come before the picture is built, because its index is media.size() - 1.
  media.push_back({std::move(image->png)});

  wordml::Run picture_run;
  picture_run.picture = wordml::Picture{media.size() - 1, size.width * kEmuPerPixel, size.height * kEmuPerPixel};
  wordml::Paragraph picture;
  picture.props.justification = wordml::Justification::Center;
  // Keeps the picture on the same page as its caption; without a caption there is nothing to hold
  // it to.
  picture.props.keep_next = !caption.empty();
  picture.items.emplace_back(std::move(picture_run));
  add_body_element(state, std::move(picture));

  if (caption.empty()) return;
  wordml::Run caption_run;
  caption_run.pieces.push_back({wordml::RunPieceKind::Text, caption});
  wordml::Paragraph caption_paragraph;
  caption_paragraph.props.style = "Caption";
  caption_paragraph.props.justification = wordml::Justification::Center;
  caption_paragraph.items.emplace_back(std::move(caption_run));
  add_body_element(state, std::move(caption_paragraph));
}

}  // namespace papyrel::commands::docx
