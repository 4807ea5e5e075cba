// The background import (an import started as a registered task that answers at once) and the
// task control (status, pause, resume, cancel, clean-up after a failed import); import/commands.cpp
// defines their commands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/app_handle.h"
#include "kernel/command_registry.h"
#include "import/tasks/registry.h"
#include "utils/result.h"

namespace papyrel::import {

// Every PDF below `directory_path` into the library ("default" when none) as a background task.
Status start_background_import(kernel::AppHandle& app, const std::string& task_id, const std::string& directory_path,
                               const std::string& document_id_prefix, const std::optional<std::string>& library_name);

// The pending PDFs of the library's own folder as a background task; earlier tasks of the library
// are cancelled and dropped first, but a task id whose run is still going is refused.
Status start_background_import_folder_new_pdfs(kernel::AppHandle& app, const std::string& task_id,
                                               const std::string& library_name,
                                               const std::string& document_id_prefix);

// {"task_id", "status", "progress"} or null.
nlohmann::ordered_json get_import_task_status(const std::string& task_id);
bool pause_import_task(const std::string& task_id);
bool resume_import_task(const std::string& task_id);
bool cancel_import_task(const std::string& task_id);

// Deletes the library of a task that ended Cancelled or Error without storing a PDF, unless the
// library holds documents (from earlier imports), a newer import of it is under way, or the task
// imported a library's new PDFs.
// Always answers null; a failed deletion is retried in the background.
void clear_import_task_data(const std::string& task_id);

// The deletion retry of clear_import_task_data: up to `attempts` tries one `interval` apart; it
// stops early when a newer import has created the library again (it is registered now but was not,
// `registered_after_failure`, once the command's own attempt had failed) or the library holds
// documents.
void retry_library_deletion(const std::string& library_name, bool registered_after_failure, int attempts,
                            std::chrono::milliseconds interval);

// True when the library's store holds any document row or chunk row (a store that cannot be read
// counts as holding documents, so that nothing is deleted on doubt).
bool library_holds_documents(const std::string& library_name);

}  // namespace papyrel::import
