// The first-run cold start of the template libraries. On a start that finds no paper library at
// all (and no skip flag), every "template-*" folder of the templates root is copied to
// <app data>/templates/<name>, a library of that name is created for each, all of them are
// selected, the caches and metadata are seeded from the templates, and the list of copies is
// handed to the interface for import: written to cold_start_pending.json (see
// import/cold_start_files.h) and emitted as the event "cold-start-import". Nothing is imported
// here. A template whose copy exists is never copied, created or listed again.
//
// On a start that finds libraries, only the metadata of an existing "template-chemistry" library
// is topped up. Runs on the setup thread before any command; takes no lock of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "utils/result.h"

namespace papyrel::cold_start {

// Errors end the cold start (the setup step prints them and goes on): the library listing's,
// "App data directory not set", "templates not found. Tried: {}", and those of copy_template_dir.
// Failures of library creation, selection, seeding, the pending file and the event are printed
// and passed over.
Status ensure_cold_start_libraries(kernel::AppHandle& app, bool emit_event);

// Copies the template folders whose copy does not exist yet; answers their names sorted by bytes.
// Other folders are passed over with a line, hidden ones (".*") too. Errors: "Failed to create
// templates dir: {}", "Failed to read templates: {}", "read_dir entry: {}", "Invalid library dir
// name: {}" (a name that is not UTF-8 or empty), "Copy {} -> {}: {}". Copies made before an error stay.
Result<std::vector<std::string>> copy_template_dir(const std::filesystem::path& templates_root,
                                                   const std::filesystem::path& app_data);

// Copies a folder with everything in it (links followed, hidden names included), replacing files
// of the same name. Errors: "Source is not a directory: {}", "Failed to create {}: {}",
// "Failed to read_dir {}: {}", "read_dir entry: {}", "Failed to copy {} -> {}: {}".
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace papyrel::cold_start
