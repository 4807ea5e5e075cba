// The process-wide registry of import tasks: each import that the user interface can follow,
// pause, resume and cancel is registered under a task id of the interface's choosing.
//
// The registry has no thread and no timer. A running import polls its task's cancel and pause
// flags at its check points; a finished task stays queryable until 300 s after it finished and is
// dropped by the next registration or status query after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "import/pdf/import_progress.h"
#include "utils/result.h"

namespace papyrel::import {

using import::ImportProgress;
using WallClock = std::chrono::system_clock;

enum class ImportTaskState { Pending, Running, Paused, Cancelling, Cancelled, Completed, Error };

// The state of a task; `Error` carries the run's message, which the status query does not send.
struct ImportTaskStatus {
  ImportTaskState state = ImportTaskState::Pending;
  std::string error_message;

  static ImportTaskStatus of(ImportTaskState s) { return {s, {}}; }
  static ImportTaskStatus error(std::string message) { return {ImportTaskState::Error, std::move(message)}; }
  // Cancelled, Completed and Error.
  bool is_finished() const;
  // "Pending", "Running", "Paused", "Cancelling", "Cancelled", "Completed" or "Error".
  std::string_view name() const;
};

// One task's record. The task id is the map key, not a field.
struct ImportTask {
  ImportProgress progress;  // last progress stored for the task
  std::string directory;
  std::string document_id_prefix;
  std::optional<std::string> library_name;  // as the caller passed it; none is not "default"
  std::optional<std::string> current_file;
  ImportTaskStatus status;
  std::uint64_t processed_files = 0;  // PDFs stored under this task
  std::optional<WallClock::time_point> finished_at;
  bool new_pdfs_only = false;
};

// A boolean behind its own reader-writer lock, shared between the registry and the task's holder.
class TaskFlag {
 public:
  bool get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(bool value) {
    std::unique_lock lock(mutex_);
    value_ = value;
  }

 private:
  friend class ImportTaskRegistry;
  mutable std::shared_mutex mutex_;
  bool value_ = false;
};

struct TaskFlags {
  std::shared_ptr<TaskFlag> cancel;
  std::shared_ptr<TaskFlag> pause;
};

// The answer of the status query: {"task_id", "status", "progress"} in that order.
struct ImportTaskSnapshot {
  std::string task_id;
  std::string status;
  ImportProgress progress;
};
void to_json(nlohmann::ordered_json& j, const ImportTaskSnapshot& s);

// How long a finished task stays queryable.
inline constexpr std::chrono::seconds kFinishedTaskRetention{300};

class ImportTaskRegistry {
 public:
  using Clock = std::function<WallClock::time_point()>;
  // `now` is the wall clock by default; tests pass their own to age finished tasks.
  explicit ImportTaskRegistry(Clock now = [] { return WallClock::now(); });

  // Registers a task as Pending. Refuses a task id that still has a record or whose earlier run
  // still holds its flags ("Import task '{}' already exists"), and a second unfinished task of the
  // same named library (store::import_in_progress, code busy).
  Result<TaskFlags> create_task(std::string_view task_id, std::string_view directory,
                                std::string_view document_id_prefix, std::optional<std::string> library_name,
                                bool new_pdfs_only);

  // Replaces the status; a finished status stamps `finished_at`, any other clears it.
  void set_task_status(std::string_view task_id, ImportTaskStatus status);
  void update_task_progress(std::string_view task_id, const ImportProgress& progress);
  void set_task_current_file(std::string_view task_id, std::optional<std::string> file);
  // One more PDF stored under the task (saturating); clears the current file.
  void mark_task_file_done(std::string_view task_id);

  // Flag operations: true when the flag is registered and the task has not finished. A finished
  // task keeps its final status; these then answer false and change nothing.
  bool cancel_task(std::string_view task_id);
  bool pause_task(std::string_view task_id);
  bool resume_task(std::string_view task_id);

  // False for an unknown id (is_cancelled then writes its NOT FOUND line).
  bool is_cancelled(std::string_view task_id) const;
  bool is_paused(std::string_view task_id) const;
  // True while the id's flags are registered, that is while a task body may still be running.
  bool has_flags(std::string_view task_id) const;

  // Drops the task's flags; the record stays queryable.
  void remove_task(std::string_view task_id);

  // A copy of the record; drops and answers none for a record finished 300 s or more ago.
  std::optional<ImportTask> get_task_snapshot(std::string_view task_id);

  // True when an unfinished task of exactly this library name is registered.
  bool library_has_active_import(std::string_view library_name) const;
  // Cancels and drops every task of the library, then clears its stale folder-import mark.
  void force_clear_tasks_for_library(std::string_view library_name);
  // Clears a library's stale folder-import mark when no task of it is active.
  Status folder_import_flag_state(const std::optional<std::string>& library_name);

 private:
  bool is_expired(const ImportTask& task, WallClock::time_point now) const;
  // Applies a flag operation under the flag's lock; false when the task has finished.
  bool change_flag(std::unordered_map<std::string, std::shared_ptr<TaskFlag>>& map, std::shared_mutex& map_mutex,
                   std::string_view task_id, bool value, ImportTaskState state);

  Clock now_;
  mutable std::shared_mutex tasks_mutex_;
  std::unordered_map<std::string, ImportTask> tasks_;
  mutable std::shared_mutex cancel_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TaskFlag>> cancellation_tokens_;
  mutable std::shared_mutex pause_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TaskFlag>> pause_flags_;
};

// The process's registry, created on first use and never destroyed.
ImportTaskRegistry& import_task_registry();

bool is_cancelled(const ImportTaskRegistry& registry, std::string_view task_id);
bool is_paused(const ImportTaskRegistry& registry, std::string_view task_id);

}  // namespace papyrel::import
