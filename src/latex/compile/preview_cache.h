// The preview PDF cache: the folder "preview-pdf-cache" of the app data folder, holding compiled
// previews too large to travel inline (over 2,000,000 bytes). One file per document
// ("<unique file stem of the document id>.pdf", utils/file_stem.h), one per process run for
// compiles without a document ("anon-<process id>.pdf"). A file is written to a temporary sibling
// and renamed over its name, so a reader sees the old or the new PDF, never half of one; after each
// write only the 50 newest files are kept. Reading commands reach only files inside the folder (resolve_preview_pdf_path).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::latex {

inline constexpr std::size_t kPreviewCacheMaxFiles = 50;

// The folder, created when missing; nothing when the app data folder is unset or the folder cannot
// be created.
std::optional<std::filesystem::path> preview_pdf_cache_dir();

// Writes the PDF and returns its path. Errors: "No app data dir", "Write preview PDF: {}".
Result<std::filesystem::path> persist_preview_pdf(const std::optional<std::string>& document_id,
                                                  std::string_view pdf);

// The canonical path of an existing ".pdf" inside the cache folder. Errors: "No app data dir",
// "canonicalize preview cache: {}", "Invalid preview PDF path: {}", "Preview PDF path outside cache
// dir", "Preview PDF path must end with .pdf".
Result<std::filesystem::path> resolve_preview_pdf_path(std::string_view path);

}  // namespace papyrel::latex
