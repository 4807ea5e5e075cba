/*
 * Each reader passes its path through its own access check, reads the path which that check
 * returned under a size limit, and encodes the bytes.
 */
#include "import/pdf/file_reads.h"

#include "utils/encoding.h"
#include "utils/file_access.h"
#include "utils/files.h"
#include "store/library_paths.h"

namespace papyrel::import {

Result<std::string> read_file_as_base64(const std::string& path) {
  PAPYREL_TRY(auto allowed, utils::check_read_access(path, store::read_access_roots));
  // The limit applies to the raw bytes: 256 MiB read becomes about 341 MiB of Base64.
  auto bytes = utils::read_regular_file(allowed, kMaxBase64FileBytes);
  if (!bytes) return Errf("Failed to read file: {}", bytes.error());
  return utils::base64_encode(*bytes);
}

Result<std::string> read_user_picked_image_as_base64(const std::string& path) {
  PAPYREL_TRY(auto image, utils::check_user_picked_image(path));
  auto bytes = utils::read_regular_file(image, utils::kMaxPickedImageBytes);
  if (!bytes) return Errf("Failed to read image: {}", bytes.error());
  return utils::base64_encode(*bytes);
}

}  // namespace papyrel::import
