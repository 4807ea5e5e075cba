// The library commands that have to reckon with imports, beside the import's task registry:
// deleting a library (its import tasks are cleared first), pruning the documents whose PDF is gone
// from disk (a library with a running import is left alone) and the stalled folder imports (a
// library whose import runs in this process keeps its mark).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/library_manager.h"
#include "utils/result.h"

namespace papyrel::import {

struct PruneMissingResult {
  std::string library_name;
  std::vector<std::string> removed_document_ids;
  std::uint32_t count = 0;
  // Why documents were kept although their PDF is not found: the library's folder is out of reach
  // (none is removed), or the lookup of some PDFs failed otherwise than with "no such file" (how
  // many, and why); "skipped" in the answer, only when set.
  std::optional<std::string> skipped;
};

struct PruneAllResult {
  std::uint32_t total_removed = 0;
  std::vector<PruneMissingResult> libraries;  // those with count > 0 and those skipped
};

struct StalledFolderImport {
  std::string library_name;
  std::uint32_t pending_count = 0;
};

void to_json(nlohmann::ordered_json& j, const PruneMissingResult& r);
void to_json(nlohmann::ordered_json& j, const PruneAllResult& r);
void to_json(nlohmann::ordered_json& j, const StalledFolderImport& s);

// Cancels the library's import tasks, waits 500 ms for them to notice, deletes the library and,
// when no library is left, marks the template libraries as not to be seeded again.
Result<store::DeleteLibraryResult> delete_paper_library_command(std::string library_name);

// Removes the library's documents whose PDF is known to be gone: its lookup says "no such file"
// and every folder above it is present and searchable. A PDF whose lookup fails otherwise (a
// folder that may not be searched, a link to a drive that is not mounted, a loop of links, an I/O
// error, a missing folder above it) keeps its document, counted in `skipped` with the reason. A
// deleted library, a running import, or a missing store or table give an empty result. A library
// whose folder is out of reach loses nothing and says why in `skipped`: its folder is missing,
// cannot be listed, or is empty while documents were stored from it, or none of its stored PDFs
// (two or more) is on disk. Then the info.json entries of documents the store no longer holds are
// dropped. A store that cannot be read is an error.
Result<PruneMissingResult> prune_missing_pdf(const std::string& library_name);

Result<PruneMissingResult> prune_missing_library_pdfs(std::string library_name);
Result<PruneAllResult> prune_missing_library_pdfs_all();

// Flagged libraries with PDFs still pending. The flag of a flagged library with nothing pending is
// cleared, unless an import of that library is running in this process.
Result<std::vector<StalledFolderImport>> list_stalled_folder_imports();

}  // namespace papyrel::import
