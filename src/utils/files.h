// Small file helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::utils {

// Whole-file read; the error is the system's description ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// JSON text with a two-space indent, UTF-8 written as is.
std::string to_pretty_json(const nlohmann::json& value);
std::string to_pretty_json(const nlohmann::ordered_json& value);

// Pretty JSON through write_file_atomic.
Status write_json_file_atomic(const std::filesystem::path& path, const nlohmann::json& value);
Status write_json_file_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Parses JSON text; the error is the reader's message.
Result<nlohmann::json> parse_json(std::string_view text);

bool is_regular_file(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

}  // namespace papyrel::utils
