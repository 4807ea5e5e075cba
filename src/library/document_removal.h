// Removing documents from a library: one document on the user's request (with its PDF when that
// lies inside the library's folder), and the removal step that the pruning of documents whose PDF
// is gone from disk repeats (import/library/library_maintenance.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::library {

// Exactly one of: deleted (true, no texts), deletion failed (`disk_error`), not attempted (`note`).
struct RemoveDocumentResult {
  bool pdf_deleted_from_disk = false;
  std::optional<std::string> disk_error;
  std::optional<std::string> note;
};

void to_json(nlohmann::ordered_json& j, const RemoveDocumentResult& r);

// Takes one document out of a library: store rows, cached chunks, its `info.json` entry and its
// figures folder; never the PDF file. Returns the document's resolved file path, or none when it
// had chunks but no stored path. `log_tag` opens the app-log line ("[prune_missing_pdf]", ...).
Result<std::optional<std::string>> remove_document_from_library(std::string_view library_name,
                                                                std::string_view document_id,
                                                                std::string_view log_tag);

// The command: the removal above, then the PDF itself when it lies inside the library folder.
Result<RemoveDocumentResult> remove_library_document(const std::string& library_name, const std::string& document_id);

// True when the file lies inside the folder: by canonical paths, else by path keys.
bool is_path_inside_folder(std::string_view file, std::string_view folder);

// The path's match keys plus its canonical form.
std::vector<std::string> path_keys_with_canonical(std::string_view path);

}  // namespace papyrel::library
