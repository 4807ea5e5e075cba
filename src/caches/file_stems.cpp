/*
 * Maps a cache key to a file name and finds or deletes that file. Lookup and deletion build the
 * same path from cache_file_stem, so both reach a file that was written under that stem.
 */
#include "caches/file_stems.h"

#include "utils/files.h"

namespace papyrel::caches {

namespace {

constexpr std::size_t kMaxStemBytes = 180;

}  // namespace

std::string plain_cache_file_stem(std::string_view key) {
  std::string stem = utils::sanitize_file_stem(key);
  if (stem.empty()) return "unknown";
  if (stem.size() > kMaxStemBytes) stem.resize(kMaxStemBytes);
  return stem;
}

std::string cache_file_stem(std::string_view key) { return utils::unique_file_stem(key); }

std::optional<std::filesystem::path> find_cache_file(const std::filesystem::path& dir, std::string_view key) {
  const auto path = dir / (cache_file_stem(key) + ".json");
  if (utils::is_regular_file(path)) return path;
  return std::nullopt;
}

Result<bool> remove_cache_files(const std::filesystem::path& dir, std::string_view key, std::string_view what) {
  const auto path = dir / (cache_file_stem(key) + ".json");
  // A missing file is an answer, not an error, so deleting the same key twice succeeds both times.
  if (!utils::is_regular_file(path)) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Errf("{} {}: {}", what, path.string(), ec.message());
  return true;
}

}  // namespace papyrel::caches
