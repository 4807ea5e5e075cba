// Small file helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::utils {

// Whole-file read; the error is the system's description ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);
// Whole-file read that also requires UTF-8: "stream did not contain valid UTF-8" otherwise.
Result<std::string> read_utf8_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes in place (no temporary file); the error is
// the system's description.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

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
