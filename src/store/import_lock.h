// The import lock of a library store: one folder import at a time per library, across the threads
// of this process and across processes on one app-data folder, and no deletion, clearing or new
// root of a library while an import writes into it.
//
// Across processes the lock is the flock of "<store file>.import-lock" (store_files.h), which the
// kernel releases when its holder ends in any way. The holder writes a note into the file (its
// process id and task id), so that an operation it refuses can name the running import. Within this
// process the holders are also registered, which lets an operation ask this process's running
// import to stop and wait for it (deleting a library stops its import first).
//
// Refusals carry ErrorCode::busy; callers decide on the code, not on the words.
//
// Lock order of a library, across threads and processes: (1) this import lock; (2) the update locks
// of the library's files (utils/path_lock.h), info.json before failed_import_pdfs.json before
// duplicate_import_pdfs.json (a root change holds the first two); (3) a write transaction of the
// store. Nothing waits for an earlier rank while it holds a later one: a holder of a file lock
// never asks for the import lock (taking it only ever refuses at once, and the one wait there is,
// for this process's import to stop, is made holding no file lock), and no store transaction is
// open while a file lock is asked for. The other update locks (the keyword history, the domain
// labels, the selection, config.json, ...) are taken alone, or after those of the first-run
// template set-up (the cold-start pending list's).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/file_lock.h"
#include "utils/result.h"

namespace papyrel::store {

struct ImportLockState;

// A held import lock; released when it goes (moves keep it held).
class StoreImportLock {
 public:
  StoreImportLock();
  ~StoreImportLock();
  StoreImportLock(StoreImportLock&&) noexcept;
  StoreImportLock& operator=(StoreImportLock&&) noexcept;
  StoreImportLock(const StoreImportLock&) = delete;
  StoreImportLock& operator=(const StoreImportLock&) = delete;

  // Set once an operation of this process asked the import holding this lock to stop; the import
  // ends at its next check point as if cancelled.
  bool stop_requested() const;

  // Deletes the lock file while the lock is held, once the store it guards is gone: a later taker
  // that opened the old file finds it gone and locks a new one.
  void remove_lock_file();

 private:
  friend Result<StoreImportLock> lock_store_for_import(const std::filesystem::path&, std::string_view,
                                                       const std::optional<std::string>&);
  friend Result<StoreImportLock> lock_store_against_import(const std::filesystem::path&, std::string_view,
                                                           std::string_view, std::chrono::milliseconds);
  std::filesystem::path path_;
  utils::FileLock file_;
  std::shared_ptr<ImportLockState> state_;
};

// The refusal of a second import of one library, whichever notices it first (the import lock or
// the task registry): "An import is already in progress for library '{}'", code busy.
Error import_in_progress(std::string_view library_name);

// Taken by a folder import for its whole run. Refused with import_in_progress while another import, here or in another process, holds it, or while an
// operation holds it against imports.
Result<StoreImportLock> lock_store_for_import(const std::filesystem::path& db_path, std::string_view library_name,
                                              const std::optional<std::string>& task_id);

// Taken by an operation that must not run under an import (`action` says what it is, for the
// message: "delete", "clear", "change the folder of"). With a `stop_wait` above zero, an import of
// this process holding the lock is asked to stop and waited for that long. Refused (busy) with
// "Cannot {action} library '{}' while an import into it runs ({holder})", the holder named by its
// task and process as far as they are known.
Result<StoreImportLock> lock_store_against_import(const std::filesystem::path& db_path, std::string_view library_name,
                                                  std::string_view action,
                                                  std::chrono::milliseconds stop_wait = std::chrono::milliseconds(0));

}  // namespace papyrel::store
