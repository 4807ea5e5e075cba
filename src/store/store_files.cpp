#include "store/store_files.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <sqlite3.h>
#include <unistd.h>

#include "utils/file_lock.h"
#include "store/internal.h"
#include "store/search/disk_search_form.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 40;
constexpr auto kRetryWait = std::chrono::milliseconds(250);

// Present: its attributes can be read, links followed.
bool present(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Folds a write-ahead log back into the store so a busy file is released sooner; every failure
// is ignored, the deletion attempts go on regardless.
void checkpoint_quietly(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 200);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

// On Linux unlink succeeds on files that are open; the one refusal that can pass by itself is a
// busy file (EBUSY, for instance a file that is a mount point for a moment).
bool is_transient(int error) { return error == EBUSY; }

}  // namespace

fs::path import_lock_path(const fs::path& db_path) { return fs::path(db_path.native() + ".import-lock"); }

Status remove_db_files(const fs::path& db_path) {
  // The search form beside the store is derived from it and goes with it.
  std::error_code form_ec;
  search::forget_disk_search_form(db_path);
  fs::remove(search::disk_search_form_path(db_path), form_ec);
  utils::remove_lock_file_if_free(import_lock_path(db_path));
  const std::array<fs::path, 3> files = {db_path, fs::path(db_path.native() + "-wal"),
                                         fs::path(db_path.native() + "-shm")};
  if (!present(files[0]) && !present(files[1]) && !present(files[2])) return {};

  std::optional<std::pair<fs::path, std::string>> last_locked;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if ((attempt == 2 || attempt == 12) && present(db_path)) checkpoint_quietly(db_path);
    bool locked = false;
    for (const auto& file : files) {
      if (!present(file)) continue;
      if (::unlink(file.c_str()) == 0) continue;
      int error = errno;
      if (error == ENOENT) continue;
      if (is_transient(error)) {
        last_locked = {file, std::strerror(error)};
        locked = true;
        continue;
      }
      return Errf("Failed to delete database file {}: {}", internal::path_text(file), std::strerror(error));
    }
    if (!locked && !present(files[0]) && !present(files[1]) && !present(files[2])) return {};
    if (attempt + 1 < kAttempts) std::this_thread::sleep_for(kRetryWait);
  }
  if (last_locked) {
    return Errf("Failed to delete database file {}: {}", internal::path_text(last_locked->first), last_locked->second);
  }
  return Errf("Failed to delete database file {}: still present after retries", internal::path_text(db_path));
}

}  // namespace papyrel::store
