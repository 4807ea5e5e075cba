// The process-wide app data folder, set once at start-up by the library manager's initialisation
// and read by every module that keeps files there.
#pragma once

#include <filesystem>
#include <optional>

#include "utils/result.h"

namespace papyrel::utils {

void set_app_data_dir(std::filesystem::path dir);
// Fails with "App data directory not set" until set_app_data_dir has run.
Result<std::filesystem::path> get_app_data_dir();
std::optional<std::filesystem::path> app_data_dir_if_set();
// For tests that run several start-ups in one process.
void reset_app_data_dir_for_tests();

}  // namespace papyrel::utils
