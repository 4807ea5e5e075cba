// The files by which the first-run cold start talks to the interface and to later starts, all in
// the app data folder:
//   cold_start_pending.json                 the template libraries still to be imported, written by
//                                           the cold start and consumed by get_pending_cold_start_imports;
//   skip_template_library_cold_start.flag   present once the user deleted every library: no reseed;
//   templates/<name>/                       the copies of the template libraries.
// The cold start itself (src/cold_start/) writes them; the commands here read and consume them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::import {

inline constexpr std::string_view kColdStartPendingFile = "cold_start_pending.json";
inline constexpr std::string_view kSkipColdStartFlagFile = "skip_template_library_cold_start.flag";
inline constexpr std::string_view kTemplateCopiesFolder = "templates";

// One template library the interface is to import: its name and the absolute path of its copy.
struct ColdStartLibrary {
  std::string name;
  std::string directory_path;
};
// Exactly the keys "name" and "directory_path", in that order.
void to_json(nlohmann::ordered_json& j, const ColdStartLibrary& library);
// Both keys required, others ignored, a repeated key refused.
Result<std::vector<ColdStartLibrary>> parse_cold_start_pending(std::string_view text);

// The list in the pending file, which is then deleted (a failed deletion is ignored); an empty
// list when there is no file. "App data directory not set", "Read pending: {}", "Parse pending: {}"
// (the file stays on every error).
Result<std::vector<ColdStartLibrary>> get_pending_cold_start_imports();

// Writes "1" to the skip flag. "App data directory not set", "Write skip template cold start flag: {}".
Status write_skip_cold_start_flag();

// Whether the app data folder's copy of the chemistry template still holds its sample paper as a
// regular file; only that one library name qualifies.
bool template_sample_pdf_exists(const std::filesystem::path& app_data, std::string_view library_name);

}  // namespace papyrel::import
