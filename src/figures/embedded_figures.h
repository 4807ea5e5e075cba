// The pictures a PDF stores as image XObjects, written out as PNG files with a manifest.json: every
// page's XObject resources are walked (Form XObjects followed to depth 32), images are filtered by
// size and shape, each image object and each distinct image content is written once, at most 120
// figures, and pages that gave nothing get one more chance with a large image nested in their
// forms. Nothing is rendered; only image data the file carries is decoded.
//
// Two callers: the library import (through `figure_extraction_job`, on its figure worker) and the
// PDF-to-document import (directly, into a temporary folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "pdf/strategy/figure_manifest.h"
#include "figures/pdf_objects.h"
#include "utils/result.h"

namespace papyrel::figures {

using pdf::FigureRecord;

inline constexpr std::size_t kMaxEmbeddedFigures = 120;
inline constexpr unsigned kMaxFormDepth = 32;

// Where an image XObject was met; it selects the size test.
enum class ImageOrigin { PageLevel, InForm, Fallback };

// The working state of one extraction.
struct ExtractionState {
  std::filesystem::path out_dir;
  std::vector<FigureRecord> figures;
  std::set<PdfObjectId> saved_objects;
  std::unordered_set<std::uint64_t> saved_fingerprints;
  std::set<std::uint32_t> image_pages;
  std::set<std::uint32_t> form_image_pages;
  std::size_t figure_counter = 0;
  bool abandoned = false;  // the job's caller gave up; nothing more is written
};

struct FallbackCandidate {
  std::uint64_t area = 0;
  PdfObjectId id;
};

// Writes the PDF's figures and manifest.json into `out_dir` (emptied first in place; made with
// mode 0700 when missing, see utils::empty_private_folder) and returns the count.
// Errors: removing or creating the folder (the system's text), "Failed to load PDF: {}", the
// manifest write's text, "figure extraction abandoned" when the job's caller gave up.
Result<std::size_t> extract_pdf_figures_to_dir(const std::string& pdf_path, const std::filesystem::path& out_dir,
                                               const std::string& document_id);

// The library import's job: extracts into a fresh staging folder beside `out_dir` and, unless the
// job was abandoned at its time limit meanwhile, puts it in place of `out_dir` in one step. So a
// reader of the figure folder (a listing, a re-import, a removal) never meets a half-written one,
// and an abandoned job leaves nothing behind.
Result<std::size_t> figure_extraction_job(const std::string& pdf_path, const std::filesystem::path& out_dir,
                                          const std::string& document_id);

// The same steps around another extraction (a worker's): `extract` writes into the staging folder
// it is given; its ErrorCode::cancelled error (a worker killed at its limit, or cancelled) leaves
// nothing behind, and `may_commit` decides at the last moment whether the folder is put in place.
Result<std::size_t> extract_figures_by_staging(
    const std::filesystem::path& out_dir,
    const std::function<Result<std::size_t>(const std::filesystem::path& staging)>& extract,
    const std::function<bool(const std::function<void()>& commit)>& commit_unless_abandoned);

// The steps, for tests and for callers that walk a source of their own.
Result<std::size_t> extract_figures_from_source(const PdfObjectSource& source, const std::filesystem::path& out_dir,
                                                const std::string& document_id);
void collect_xobject_images(const PdfObjectSource& source, const PdfObject& xobjects, std::uint32_t page,
                            bool inside_form, unsigned depth, ExtractionState& state);
void find_fallback_form_image(const PdfObjectSource& source, const PdfObject& xobjects, bool inside_form,
                              unsigned depth, const std::set<PdfObjectId>& saved_objects,
                              std::optional<FallbackCandidate>& best);
std::optional<FigureRecord> save_image_xobject(const PdfObjectSource& source, PdfObjectId id, std::uint32_t page,
                                               ImageOrigin origin, ExtractionState& state);
std::optional<PdfObject> resolve_page_resources(const PdfObjectSource& source, PdfObjectId page);
// 64-bit FNV-1a over Width, Height, BitsPerComponent and the raw content (whole up to 64 KiB, else
// its first and last 32 KiB) and its length.
std::uint64_t image_fingerprint(const PdfObject& stream_dict, std::string_view raw);

}  // namespace papyrel::figures
