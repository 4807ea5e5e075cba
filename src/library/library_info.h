// A library's document count and folder (`get_library_info`), and pointing a library at a folder
// (`set_library_folder_path`). Other parts call the same operations to find a library's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::library {

struct LibraryInfo {
  std::uint32_t doc_count = 0;             // 0 when the library's folder is known to be missing
  std::optional<std::string> folder_path;  // display text; null when no folder is known
};

void to_json(nlohmann::ordered_json& j, const LibraryInfo& info);

// Blocking; reads the store without writing to it. A deleted library, a missing store or a store
// without chunks answer 0 and null. Errors: the name check's, "App data directory not set", and a
// store that cannot be opened or read ("Failed to open database: {}", SQLite's text).
Result<LibraryInfo> compute_library_info(std::string_view library_name);

// `compute_library_info` on the blocking pool ("get_library_info join: {}" when the job faults).
Result<LibraryInfo> get_library_info(std::string library_name);

// Stores the canonical folder as the library root. Errors: "Library name cannot be empty",
// "Path contains a NUL character", "Folder not accessible: {}", "Path is not a directory",
// "Library folder not allowed: {}" (the root, the home folder, a system tree: a library folder is
// a read root of the file-access policy), "Library database not found", the store opener's and
// `set_library_root`'s.
Status apply_library_folder_path(std::string_view library_name, std::string_view folder);

// The part of a file path before its last "/" (or, without one, its last "\"); none when neither
// occurs or it is the first character.
std::optional<std::string> file_parent_folder(std::string_view file_path);

}  // namespace papyrel::library
