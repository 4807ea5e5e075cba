/*
 * Stores, reads, lists and deletes JSON texts in one cache folder and its subfolders. Calls that
 * take a key turn it into a stem and go through read_key_file or delete_key_files, or write to the
 * path built from that stem. Calls that take a file name must pass check_cache_file_name before
 * the name is joined to the root. Paths are built anew from writing_search_cache_root, which also
 * makes the folder, so no path is remembered between calls and a call after a clear finds its
 * folder again.
 */
#include "caches/writing_search_cache.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "caches/file_stems.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::caches {

namespace fs = std::filesystem;

namespace {

bool verbose_enabled() {
  // The language runs a static's initialiser once even when several threads arrive together, so
  // the flag needs no lock.
  static const bool enabled = [] {
    const char* value = std::getenv("PAPYREL_VERBOSE_WRITING_SEARCH_CACHE");
    if (value == nullptr) return false;
    const std::string v = utils::ascii_lower(utils::trim(value));
    return v == "1" || v == "true" || v == "yes";
  }();
  return enabled;
}

void verbose_log(const std::string& line) {
  if (verbose_enabled()) utils::append_app_log(line);
}

Result<fs::path> created_dir(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("{}: {}", what, ec.message());
  return dir;
}

// Reads the key's file ("{what} {path}: {error}" on failure); `tag` names it in the log lines.
Result<std::optional<std::string>> read_key_file(const fs::path& dir, std::string_view key, std::string_view what,
                                                 std::string_view tag) {
  const auto found = find_cache_file(dir, key);
  // A miss is logged and answered as an empty optional; just a file that was found and then fails
  // to read gives an error.
  if (!found) {
    verbose_log(fmt::format("[writing_search_cache] read {} stem={} miss", tag, cache_file_stem(key)));
    return std::optional<std::string>{};
  }
  auto text = utils::read_utf8_file(*found);
  if (!text) return Errf("{} {}: {}", what, found->string(), text.error());
  verbose_log(fmt::format("[writing_search_cache] read {} stem={} bytes={}", tag, found->stem().string(), text->size()));
  return std::optional<std::string>(std::move(*text));
}

Status delete_key_files(const fs::path& dir, std::string_view key, std::string_view what, std::string_view tag) {
  PAPYREL_TRY(bool removed, remove_cache_files(dir, key, what));
  if (removed) verbose_log(fmt::format("[writing_search_cache] delete {} stem={}", tag, cache_file_stem(key)));
  return {};
}

}  // namespace

Result<fs::path> writing_search_cache_root() {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  return created_dir(app_data / "writing_search_results_cache", "create writing_search_results_cache");
}

Result<fs::path> writing_search_recommended_dir() {
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  return created_dir(root / "recommended", "create recommended dir");
}

Result<std::optional<std::string>> read_writing_recommended_search_cache(std::string library_key) {
  PAPYREL_TRY(fs::path dir, writing_search_recommended_dir());
  return read_key_file(dir, library_key, "read recommended cache", "recommended");
}

Status write_writing_recommended_search_cache(std::string library_key, std::string payload) {
  PAPYREL_TRY(fs::path dir, writing_search_recommended_dir());
  const std::string stem = cache_file_stem(library_key);
  const fs::path path = dir / (stem + ".json");
  if (auto st = utils::write_file_atomic(path, payload); !st)
    return Errf("write recommended cache {}: {}", path.string(), st.error());
  verbose_log(fmt::format("[writing_search_cache] write recommended stem={} bytes={}", stem, payload.size()));
  return {};
}

Status delete_writing_recommended_search_cache(std::string library_key) {
  PAPYREL_TRY(fs::path dir, writing_search_recommended_dir());
  return delete_key_files(dir, library_key, "remove recommended cache", "recommended");
}

Result<std::optional<std::string>> read_legacy_writing_search_results_cache(std::string document_id) {
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  return read_key_file(root, document_id, "read legacy cache", "legacy_flat");
}

Status delete_legacy_writing_search_results_cache(std::string document_id) {
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  return delete_key_files(root, document_id, "remove legacy cache", "legacy_flat");
}

Status clear_writing_search_results_cache_all() {
  verbose_log("[writing_search_cache] clear_all start");
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  std::error_code ec;
  // Takes the root itself with everything below it, `manual/` included. The created_dir call that
  // follows rebuilds root and `recommended/` together, since create_directories makes missing
  // parents. After a failure part of the files may already be gone.
  fs::remove_all(root, ec);
  if (ec) return Errf("clear writing search cache: {}", ec.message());
  PAPYREL_CHECK(created_dir(root / "recommended", "recreate recommended"));
  verbose_log("[writing_search_cache] clear_all done");
  return {};
}

// Two dots are refused anywhere in the name, so "a..b.json" fails as well. Callers run this check
// before they ask for the root, so a bad name is turned away before any folder is made.
Status check_cache_file_name(std::string_view file_name) {
  if (file_name.empty() || file_name.find_first_of("/\\") != std::string_view::npos ||
      file_name.find("..") != std::string_view::npos)
    return Err("invalid cache file name");
  // The size test must come first: for a shorter name the subtraction would wrap and substr would
  // throw. The match is exact in letter case, so "a.JSON" is refused.
  if (file_name.size() < 5 || file_name.substr(file_name.size() - 5) != ".json") return Err("expected .json");
  return {};
}

Result<std::vector<std::string>> list_writing_search_cache_root_json_files() {
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Errf("read_dir cache root: {}", ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("dir entry: {}", ec.message());
    // A separate error code, so that an entry whose type can't be read, for instance because it
    // has just vanished, is skipped and doesn't fail the whole listing.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->path().extension() != ".json") continue;
    names.push_back(utils::to_valid_utf8(it->path().filename().string()));
  }
  // A failed increment makes the iterator equal to the end iterator, so the loop stops without
  // entering its body again. This check tells such a stop from the real end of the folder.
  if (ec) return Errf("dir entry: {}", ec.message());
  // Directory order is unspecified; sorting gives the same list for the same files. The comparison
  // is by bytes, so "B.json" comes before "a.json".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::optional<std::string>> read_writing_search_cache_root_json_file(std::string file_name) {
  PAPYREL_CHECK(check_cache_file_name(file_name));
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  const fs::path path = root / file_name;
  if (!utils::is_regular_file(path)) return std::optional<std::string>{};
  auto text = utils::read_utf8_file(path);
  if (!text) return Errf("read {}: {}", path.string(), text.error());
  return std::optional<std::string>(std::move(*text));
}

Status delete_writing_search_cache_root_json_file(std::string file_name) {
  PAPYREL_CHECK(check_cache_file_name(file_name));
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  const fs::path path = root / file_name;
  // Nothing to delete counts as success, so a repeated delete gives the same answer. A folder of
  // that name is left alone.
  if (!utils::is_regular_file(path)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Errf("remove {}: {}", path.string(), ec.message());
  return {};
}

Result<std::uint64_t> delete_abandoned_manual_writing_search_cache_files() {
  PAPYREL_TRY(fs::path root, writing_search_cache_root());
  const fs::path manual = root / "manual";
  // Without the folder there is nothing to remove: the count is 0 and `manual/` is not created.
  if (!utils::is_directory(manual)) return std::uint64_t{0};
  std::error_code ec;
  fs::directory_iterator it(manual, ec);
  if (ec) return Errf("read manual dir: {}", ec.message());
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("manual entry: {}", ec.message());
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    // Stops at the first file that can't be deleted. Earlier deletions stand, but their count is
    // not reported, as the error takes its place.
    if (rm) return Errf("remove {}: {}", it->path().string(), rm.message());
    ++removed;
  }
  if (ec) return Errf("manual entry: {}", ec.message());
  return removed;
}

}  // namespace papyrel::caches
