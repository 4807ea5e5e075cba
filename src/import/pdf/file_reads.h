// Reading back files the user interface names, as Base64: a file of the app data folder or of a
// library's folders (`read_file_as_base64`), or an image the user picked anywhere on disk
// (`read_user_picked_image_as_base64`). Both pass the file-access policy first.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/command_registry.h"
#include "utils/result.h"

namespace papyrel::import {

// The largest file read_file_as_base64 reads: its answer is a third larger again, and the host
// holds both while it writes the answer line.
inline constexpr std::uint64_t kMaxBase64FileBytes = std::uint64_t{256} << 20;

// The refusals of utils::check_read_access, or "Failed to read file: {}" (among them "Not a
// regular file: {path}" and "File is too large: {size} bytes (limit {limit})").
Result<std::string> read_file_as_base64(const std::string& path);

// The refusals of utils::check_user_picked_image, or "Failed to read image: {}". Not decoded.
Result<std::string> read_user_picked_image_as_base64(const std::string& path);

}  // namespace papyrel::import
