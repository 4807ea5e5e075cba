// Removal of a library store file together with its write-ahead log and shared-memory files.
#pragma once

#include <filesystem>

#include "utils/result.h"

namespace papyrel::vector_db {

// Deletes P, P-wal and P-shm. Linux unlinks files that other connections still hold open, so
// only an error that can pass (the file busy) is retried, every 250 ms for about ten seconds,
// with a checkpoint of the write-ahead log on the way; any other error fails at once with
// "Failed to delete database file {}: {}". A file that keeps coming back fails with
// "Failed to delete database file {}: still present after retries".
Status remove_db_files(const std::filesystem::path& db_path);

}  // namespace papyrel::vector_db
