// Removal of a library store file together with its write-ahead log and shared-memory files, and
// the names of the files kept beside a store.
#pragma once

#include <filesystem>

#include "utils/result.h"

namespace papyrel::store {

// Deletes P, P-wal and P-shm. Linux unlinks files that other connections still hold open, so
// only an error that can pass (the file busy) is retried, every 250 ms for about ten seconds,
// with a checkpoint of the write-ahead log on the way; any other error fails at once with
// "Failed to delete database file {}: {}". A file that keeps coming back fails with
// "Failed to delete database file {}: still present after retries".
Status remove_db_files(const std::filesystem::path& db_path);

// The lock file beside a library store that a folder import holds for its whole run, so that a
// library takes one import at a time across processes: "<store file>.import-lock". It stays
// after the run; removing the store removes it too unless an import holds it.
std::filesystem::path import_lock_path(const std::filesystem::path& db_path);

}  // namespace papyrel::store
