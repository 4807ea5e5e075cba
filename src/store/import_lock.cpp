/*
 * Guards a store with two layers: a registry of holders within the process and a file lock between
 * processes. Taking a lock checks the registry, then tries the file, writes a note about the
 * holder and registers it, all under one mutex; the destructor undoes the registration and the
 * file lock under the same mutex. A holder in this process is described from its shared state, one
 * elsewhere from the note. That state also carries the stop request from a waiting operation to a
 * running import.
 */
#include "store/import_lock.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "utils/files.h"
#include "store/store_files.h"

namespace papyrel::store {

namespace fs = std::filesystem;

// One holder of this process.
struct ImportLockState {
  bool import = false;               // a folder import (else an operation held against imports)
  std::optional<std::string> task;   // the import's task id
  // Atomic because the waiting operation sets it under the registry's mutex while stop_requested
  // reads it without.
  std::atomic<bool> stop{false};
};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The holders of this process by lock file. The map and the flock change together under the
// mutex, so a thread never finds the file locked by a holder the map does not show yet.
struct Holders {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ImportLockState>> by_lock_file;
};

Holders& holders() {
  // Allocated once and never destroyed, so a lock released during static destruction at exit still
  // finds the registry.
  static Holders* h = new Holders();
  return *h;
}

std::string key_of(const fs::path& lock_file) { return fs::absolute(lock_file).lexically_normal().native(); }

std::string note_of(const ImportLockState& state) {
  nlohmann::json note = {{"pid", static_cast<long long>(::getpid())}, {"import", state.import}};
  note["task"] = state.task ? nlohmann::json(*state.task) : nlohmann::json(nullptr);
  // The `replace` handler substitutes invalid UTF-8 in a task id, where the default handler would
  // throw.
  return note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Who holds the lock, as far as is known: "task 't' in process 12", "process 12".
struct HolderText {
  // An unreadable note leaves this at true, so an unknown holder is reported as an import.
  bool import = true;
  std::string text = "another process";
};

HolderText describe(const ImportLockState& state) {
  HolderText h;
  h.import = state.import;
  h.text = state.task ? fmt::format("task '{}' in this process", *state.task) : std::string("this process");
  return h;
}

// Each field is checked on its own, so a note with a usable pid but no task still names the
// process.
HolderText describe_from_note(const fs::path& lock_file) {
  HolderText h;
  auto text = utils::read_file(lock_file);
  if (!text) return h;
  auto note = utils::parse_json(*text);
  if (!note || !note->is_object()) return h;
  if (auto it = note->find("import"); it != note->end() && it->is_boolean()) h.import = it->get<bool>();
  std::string process = "another process";
  if (auto it = note->find("pid"); it != note->end() && it->is_number_integer())
    process = fmt::format("process {}", it->get<long long>());
  if (auto it = note->find("task"); it != note->end() && it->is_string())
    h.text = fmt::format("task '{}' in {}", it->get<std::string>(), process);
  else
    h.text = std::move(process);
  return h;
}

tl::unexpected<Error> import_refused(std::string_view library_name, const HolderText& holder) {
  if (holder.import) return Err(import_in_progress(library_name));
  return Err(ErrorCode::busy,
             fmt::format("Library '{}' is being deleted or changed ({}); import it once that has finished",
                         library_name, holder.text));
}

tl::unexpected<Error> operation_refused(std::string_view action, std::string_view library_name,
                                        const HolderText& holder) {
  if (holder.import)
    return Err(ErrorCode::busy, fmt::format("Cannot {} library '{}' while an import into it runs ({})", action,
                                            library_name, holder.text));
  return Err(ErrorCode::busy, fmt::format("Cannot {} library '{}' while another operation on it runs ({})", action,
                                          library_name, holder.text));
}

}  // namespace

StoreImportLock::StoreImportLock() = default;
// Moving empties the source's `state_`, which makes the source's destructor do nothing.
StoreImportLock::StoreImportLock(StoreImportLock&&) noexcept = default;

StoreImportLock& StoreImportLock::operator=(StoreImportLock&& other) noexcept {
  if (this != &other) {
    // Takes over the lock held so far and releases it on return, once the new one is in place.
    StoreImportLock gone(std::move(*this));
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    state_ = std::move(other.state_);
  }
  return *this;
}

StoreImportLock::~StoreImportLock() {
  // Has to come before the mutex is taken: the lock functions return `held` while they own the
  // mutex, and the moved-from object is destroyed right then. Locking again would deadlock.
  if (!state_) return;
  auto& h = holders();
  std::lock_guard lock(h.mutex);
  auto it = h.by_lock_file.find(key_of(path_));
  if (it != h.by_lock_file.end() && it->second == state_) h.by_lock_file.erase(it);
  // Still under the mutex, so no thread sees the registry entry gone while the file is locked.
  file_.release();
}

bool StoreImportLock::stop_requested() const { return state_ && state_->stop.load(); }

void StoreImportLock::remove_lock_file() {
  if (file_.held()) ::unlink(path_.c_str());
}

Error import_in_progress(std::string_view library_name) {
  return Error(ErrorCode::busy, fmt::format("An import is already in progress for library '{}'", library_name));
}

Result<StoreImportLock> lock_store_for_import(const fs::path& db_path, std::string_view library_name,
                                              const std::optional<std::string>& task_id) {
  const fs::path path = import_lock_path(db_path);
  const std::string key = key_of(path);
  auto& h = holders();
  // Held from the lookup to the registration, so two threads cannot both find the library free.
  std::lock_guard lock(h.mutex);
  if (auto it = h.by_lock_file.find(key); it != h.by_lock_file.end())
    return import_refused(library_name, describe(*it->second));
  PAPYREL_TRY(auto file, utils::try_lock_file(path));
  if (!file) return import_refused(library_name, describe_from_note(path));
  StoreImportLock held;
  held.path_ = path;
  held.file_ = std::move(*file);
  held.state_ = std::make_shared<ImportLockState>();
  held.state_->import = true;
  held.state_->task = task_id;
  (void)held.file_.write_note(note_of(*held.state_));
  h.by_lock_file.emplace(key, held.state_);
  return held;
}

// Takes the lock, or waits up to `stop_wait` for a holder in this process to go. Waiting applies
// to any such holder, but only an import is asked to stop. With a wait of zero the first pass
// already refuses.
Result<StoreImportLock> lock_store_against_import(const fs::path& db_path, std::string_view library_name,
                                                  std::string_view action, std::chrono::milliseconds stop_wait) {
  const fs::path path = import_lock_path(db_path);
  const std::string key = key_of(path);
  const auto deadline = std::chrono::steady_clock::now() + stop_wait;
  auto& h = holders();
  while (true) {
    HolderText holder;
    {
      std::lock_guard lock(h.mutex);
      auto it = h.by_lock_file.find(key);
      if (it == h.by_lock_file.end()) {
        PAPYREL_TRY(auto file, utils::try_lock_file(path));
        // Held by another process: waiting would not make it stop.
        if (!file) return operation_refused(action, library_name, describe_from_note(path));
        StoreImportLock held;
        held.path_ = path;
        held.file_ = std::move(*file);
        held.state_ = std::make_shared<ImportLockState>();
        (void)held.file_.write_note(note_of(*held.state_));
        h.by_lock_file.emplace(key, held.state_);
        return held;
      }
      // Repeated on each pass, since a different import may have taken the lock in the meantime.
      if (stop_wait.count() > 0 && it->second->import) it->second->stop = true;
      holder = describe(*it->second);
    }
    // Checked after an attempt, so at least one is made. With a wait of 120 ms the attempts fall
    // at about 0, 50, 100 and 150 ms, and the last one refuses.
    if (std::chrono::steady_clock::now() >= deadline) return operation_refused(action, library_name, holder);
    // Sleeps with the mutex released, because the holder's destructor needs it to let go.
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace papyrel::store
