// In-process serialisation of read-modify-write cycles on one file or folder (info.json, import
// logs, ...). Every writer of a given file takes the lock of the same path, whichever module it
// lives in, so no writer loses another's entries. Re-entrant on one thread.
#pragma once

#include <filesystem>
#include <mutex>

namespace papyrel::utils {

using PathLock = std::unique_lock<std::recursive_mutex>;

// Locks `path` (compared after making it absolute and lexically normal). Hold the result across
// the whole read-modify-write.
PathLock lock_path(const std::filesystem::path& path);

}  // namespace papyrel::utils
