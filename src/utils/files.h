// Small file helpers shared by every module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::utils {

// Whole-file read; the error is the system's description ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// "Not a regular file: {path}" when `path` (its links followed) names a folder, a FIFO, a socket
// or a device; success when it is a regular file or cannot be looked at (then the caller's own
// open reports why). Nothing is opened: opening a FIFO for reading waits for a writer, and reading
// a device such as /dev/zero never ends.
Status check_regular_file(const std::filesystem::path& path);
// The same for a target about to be replaced: success also when nothing is there yet.
Status check_replaceable_file(const std::filesystem::path& path);

// Whole-file read of a user-named file: "Not a regular file: {path}" for anything but a regular
// file (checked before opening and again on the opened file, without ever waiting on a FIFO), and
// "File is too large: {size} bytes (limit {max_bytes})" past `max_bytes`; other errors are the
// system's description.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Whole-file read that also requires UTF-8: "stream did not contain valid UTF-8" otherwise.
Result<std::string> read_utf8_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes in place (no temporary file); the error is
// the system's description.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);
// Appends the bytes at the end of the file (created when missing) in one write: another process
// appending to the same file at the same time never lands inside them. The system's description
// on failure; `opened` (when given) tells whether the file was opened before it.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes, bool* opened = nullptr);

// JSON text with a two-space indent, UTF-8 written as is.
std::string to_pretty_json(const nlohmann::json& value);
std::string to_pretty_json(const nlohmann::ordered_json& value);

// Pretty JSON through write_file_atomic.
Status write_json_file_atomic(const std::filesystem::path& path, const nlohmann::json& value);
Status write_json_file_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Parses JSON text; the error is the reader's message.
// Through the bounded reader of json_strict.h (nesting within kMaxJsonDepth).
Result<nlohmann::json> parse_json(std::string_view text);

bool is_regular_file(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);
// Whether anything is at `path`, its links followed (a dangling link is nothing); false too when
// the path cannot be looked at.
bool path_exists(const std::filesystem::path& path);
// Whether an entry of that name is there itself, a link not followed (a dangling link counts).
bool entry_exists(const std::filesystem::path& path);

}  // namespace papyrel::utils
