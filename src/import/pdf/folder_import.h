// The one import engine: a list of PDFs into one library, one PDF after the other, each admitted
// (readiness, fingerprint, duplicates, index state, document id), read, chunked, titled, embedded
// and stored in one transaction with its info.json entry. Reports through "import-progress" and
// the import log, obeys the task's cancel and pause flags, and records failed and duplicate PDFs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_handle.h"
#include "library/library_document.h"
#include "utils/result.h"

namespace papyrel::import {

// Imports `pdf_paths` (any order; sorted by the run) into `library_name`, whose folder is
// `library_folder`. With a task id the run obeys that task's flags and registers it when nobody
// did. `new_pdfs_only`: the import of a library folder's pending PDFs (a PDF whose embedding fails
// is recorded and passed over instead of ending the run). Returns the records of the PDFs stored.
Result<std::vector<library::LibraryDocument>> import_pdf_file_list_complete(kernel::AppHandle& app,
                                                                   std::vector<std::string> pdf_paths,
                                                                   std::string document_id_prefix,
                                                                   std::string library_name,
                                                                   std::string library_folder,
                                                                   std::optional<std::string> task_id,
                                                                   bool new_pdfs_only);

// Every PDF below `directory_path` into the library ("default" when none): the folder check and
// scan, then the run with `new_pdfs_only` off.
Result<std::vector<library::LibraryDocument>> import_pdf_directory_complete(kernel::AppHandle& app,
                                                                   const std::string& directory_path,
                                                                   const std::string& document_id_prefix,
                                                                   const std::optional<std::string>& library_name,
                                                                   const std::optional<std::string>& task_id);

// Document ids name figure folders, so a prefix holding "/", "\", ".." or a NUL is refused
// ("Invalid document ID prefix: {}").
Status check_document_id_prefix(std::string_view prefix);

}  // namespace papyrel::import
