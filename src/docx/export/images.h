// Image blocks of an export: the picture is found among the document's assets, embedded as PNG
// at its full pixel size and shown scaled to fit 560 x 720 pixels (never enlarged), with its
// caption below and as its alt text (which the DOCX import reads back as the image's caption). An image that cannot be found or read never stops the export: the reader sees a
// short italic note in its place instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "docx/block_model.h"
#include "docx/export/export_state.h"
#include "utils/result.h"

namespace papyrel::docx {

// Finds an image asset of a writing document: (document id, asset path as the block stores it,
// "assets/<file>") -> the absolute path of the existing file, or the error text shown in the
// note ("Invalid document id", "Invalid asset path", "Failed to read asset: ...").
// The writing documents' asset store provides it; tests pass their own. It is called from several
// threads at once.
using DocxAssetResolver =
    std::function<Result<std::filesystem::path>(const std::string& document_id, const std::string& asset_path)>;

inline constexpr std::uint32_t kImageMaxWidthPx = 560;
inline constexpr std::uint32_t kImageMaxHeightPx = 720;
inline constexpr std::uint64_t kEmuPerPixel = 9525;

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplaySize&) const = default;
};

// The displayed size in pixels of a w x h image: scaled down to fit the box, never enlarged,
// each side rounded half away from zero and at least 1.
DisplaySize fit_image(std::uint32_t width, std::uint32_t height);

// What an image block shows: nothing (a blank path), a note, or a picture (PNG bytes of the full
// image and its pixel size).
struct ImageOutcome {
  enum class Kind { Nothing, Note, Picture };
  Kind kind = Kind::Nothing;
  std::string note;
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Finds, reads, decodes and (unless it already is PNG) re-encodes the block's picture.
ImageOutcome load_image_block(const DocxExportBlock::Image& block, const std::optional<std::string>& document_id,
                              const DocxAssetResolver& resolve_asset);

// load_image_block for many blocks at once, on several threads (reading pictures is the slow part
// of an export); results in the order of `blocks`.
std::vector<ImageOutcome> load_image_blocks(const std::vector<const DocxExportBlock::Image*>& blocks,
                                            const std::optional<std::string>& document_id,
                                            const DocxAssetResolver& resolve_asset);

// Adds the picture paragraph and its caption, or one note paragraph, or nothing.
void add_image_block(const DocxExportBlock::Image& block, ImageOutcome outcome, DocxExportState& state);

}  // namespace papyrel::docx
