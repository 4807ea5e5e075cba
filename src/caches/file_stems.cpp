#include "caches/file_stems.h"

#include "utils/encoding.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::commands {

namespace {

constexpr std::size_t kMaxStemBytes = 180;
constexpr std::size_t kHashDigits = 16;

}  // namespace

std::string plain_cache_file_stem(std::string_view key) {
  std::string stem = utils::sanitize_file_stem(key);
  if (stem.empty()) return "unknown";
  if (stem.size() > kMaxStemBytes) stem.resize(kMaxStemBytes);
  return stem;
}

std::string cache_file_stem(std::string_view key) {
  const std::string sanitized = utils::sanitize_file_stem(key);
  std::string stem = plain_cache_file_stem(key);
  if (sanitized == key && sanitized.size() <= kMaxStemBytes) return stem;
  return stem + "_" + utils::sha256_hex(key).substr(0, kHashDigits);
}

std::vector<std::string> cache_file_names(std::string_view key) {
  std::vector<std::string> names{cache_file_stem(key) + ".json"};
  std::string plain = plain_cache_file_stem(key) + ".json";
  if (plain != names.front()) names.push_back(std::move(plain));
  return names;
}

std::optional<std::filesystem::path> find_cache_file(const std::filesystem::path& dir, std::string_view key) {
  for (const auto& name : cache_file_names(key))
    if (utils::is_regular_file(dir / name)) return dir / name;
  return std::nullopt;
}

Result<bool> remove_cache_files(const std::filesystem::path& dir, std::string_view key, std::string_view what) {
  bool removed = false;
  for (const auto& name : cache_file_names(key)) {
    const auto path = dir / name;
    if (!utils::is_regular_file(path)) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return Errf("{} {}: {}", what, path.string(), ec.message());
    removed = true;
  }
  return removed;
}

}  // namespace papyrel::commands
