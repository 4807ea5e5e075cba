#include "import/tasks/registry.h"

#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "utils/app_log.h"
#include "store/import_lock.h"
#include "store/library_manager.h"
#include "store/storage.h"

namespace papyrel::import {

using utils::log_stderr;

bool ImportTaskStatus::is_finished() const {
  return state == ImportTaskState::Cancelled || state == ImportTaskState::Completed ||
         state == ImportTaskState::Error;
}

std::string_view ImportTaskStatus::name() const {
  switch (state) {
    case ImportTaskState::Pending: return "Pending";
    case ImportTaskState::Running: return "Running";
    case ImportTaskState::Paused: return "Paused";
    case ImportTaskState::Cancelling: return "Cancelling";
    case ImportTaskState::Cancelled: return "Cancelled";
    case ImportTaskState::Completed: return "Completed";
    case ImportTaskState::Error: return "Error";
  }
  return "Pending";
}

void to_json(nlohmann::ordered_json& j, const ImportTaskSnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["task_id"] = s.task_id;
  j["status"] = s.status;
  j["progress"] = s.progress;
}

ImportTaskRegistry::ImportTaskRegistry(Clock now) : now_(std::move(now)) {}

bool ImportTaskRegistry::is_expired(const ImportTask& task, WallClock::time_point now) const {
  // A finish time in the future (clock set back) never expires.
  return task.finished_at && now >= *task.finished_at && now - *task.finished_at >= kFinishedTaskRetention;
}

Result<TaskFlags> ImportTaskRegistry::create_task(std::string_view task_id, std::string_view directory,
                                                  std::string_view document_id_prefix,
                                                  std::optional<std::string> library_name, bool new_pdfs_only) {
  const std::string id(task_id);
  TaskFlags flags{std::make_shared<TaskFlag>(), std::make_shared<TaskFlag>()};
  ImportTask task;
  task.progress = ImportProgress{"pending", "Task created", 0.0f, std::nullopt, std::nullopt};
  task.directory = std::string(directory);
  task.document_id_prefix = std::string(document_id_prefix);
  task.library_name = std::move(library_name);
  task.new_pdfs_only = new_pdfs_only;

  // A body whose record was dropped (force_clear_tasks_for_library) keeps its flags until it ends;
  // registering the id again then would let two runs share one set of flags.
  if (has_flags(id)) return Errf("Import task '{}' already exists", id);

  {
    std::unique_lock lock(tasks_mutex_);
    const auto now = now_();
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (is_expired(it->second, now))
        it = tasks_.erase(it);
      else
        ++it;
    }
    if (tasks_.count(id)) return Errf("Import task '{}' already exists", id);
    if (task.library_name) {
      for (const auto& [other_id, other] : tasks_) {
        if (other.library_name && *other.library_name == *task.library_name && !other.status.is_finished())
          return Err(store::import_in_progress(*task.library_name));
      }
    }
    tasks_.emplace(id, std::move(task));
  }
  {
    std::unique_lock lock(cancel_mutex_);
    cancellation_tokens_[id] = flags.cancel;
  }
  {
    std::unique_lock lock(pause_mutex_);
    pause_flags_[id] = flags.pause;
  }
  log_stderr(fmt::format("[CANCEL] create_task: registered task_id={}", id));
  return flags;
}

void ImportTaskRegistry::set_task_status(std::string_view task_id, ImportTaskStatus status) {
  std::unique_lock lock(tasks_mutex_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end()) return;
  if (status.is_finished())
    it->second.finished_at = now_();
  else
    it->second.finished_at.reset();
  it->second.status = std::move(status);
}

void ImportTaskRegistry::update_task_progress(std::string_view task_id, const ImportProgress& progress) {
  std::unique_lock lock(tasks_mutex_);
  auto it = tasks_.find(std::string(task_id));
  if (it != tasks_.end()) it->second.progress = progress;
}

void ImportTaskRegistry::set_task_current_file(std::string_view task_id, std::optional<std::string> file) {
  std::unique_lock lock(tasks_mutex_);
  auto it = tasks_.find(std::string(task_id));
  if (it != tasks_.end()) it->second.current_file = std::move(file);
}

void ImportTaskRegistry::mark_task_file_done(std::string_view task_id) {
  std::unique_lock lock(tasks_mutex_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end()) return;
  if (it->second.processed_files < std::numeric_limits<std::uint64_t>::max()) ++it->second.processed_files;
  it->second.current_file.reset();
}

bool ImportTaskRegistry::change_flag(std::unordered_map<std::string, std::shared_ptr<TaskFlag>>& map,
                                     std::shared_mutex& map_mutex, std::string_view task_id, bool value,
                                     ImportTaskState state) {
  const std::string id(task_id);
  std::shared_lock map_lock(map_mutex);
  auto it = map.find(id);
  if (it == map.end()) return false;
  std::unique_lock flag_lock(it->second->mutex_);
  {
    std::unique_lock lock(tasks_mutex_);
    auto task = tasks_.find(id);
    // The body sets the final status before it removes the flags; in between, a flag operation
    // must not turn a finished task back into an active one.
    if (task != tasks_.end() && task->second.status.is_finished()) return false;
    it->second->value_ = value;
    if (task != tasks_.end()) {
      task->second.status = ImportTaskStatus::of(state);
      task->second.finished_at.reset();
    }
  }
  return true;
}

bool ImportTaskRegistry::cancel_task(std::string_view task_id) {
  log_stderr(fmt::format("[CANCEL] cancel_task called: task_id={}", task_id));
  {
    std::shared_lock lock(cancel_mutex_);
    if (!cancellation_tokens_.count(std::string(task_id))) {
      log_stderr(fmt::format(
          "[CANCEL] cancel_task: task_id {} NOT FOUND in cancellation_tokens (cancel will not take effect)", task_id));
      return false;
    }
  }
  if (!change_flag(cancellation_tokens_, cancel_mutex_, task_id, true, ImportTaskState::Cancelling)) {
    log_stderr(fmt::format("[CANCEL] cancel_task: task_id {} already finished (cancel ignored)", task_id));
    return false;
  }
  log_stderr(fmt::format("[CANCEL] cancel_task: token set to true for task_id={}", task_id));
  return true;
}

bool ImportTaskRegistry::pause_task(std::string_view task_id) {
  return change_flag(pause_flags_, pause_mutex_, task_id, true, ImportTaskState::Paused);
}

bool ImportTaskRegistry::resume_task(std::string_view task_id) {
  return change_flag(pause_flags_, pause_mutex_, task_id, false, ImportTaskState::Running);
}

bool ImportTaskRegistry::is_cancelled(std::string_view task_id) const {
  std::shared_lock lock(cancel_mutex_);
  auto it = cancellation_tokens_.find(std::string(task_id));
  if (it == cancellation_tokens_.end()) {
    log_stderr(fmt::format("[CANCEL] is_cancelled: task_id {} NOT FOUND (returning false)", task_id));
    return false;
  }
  return it->second->get();
}

bool ImportTaskRegistry::is_paused(std::string_view task_id) const {
  std::shared_lock lock(pause_mutex_);
  auto it = pause_flags_.find(std::string(task_id));
  return it != pause_flags_.end() && it->second->get();
}

bool ImportTaskRegistry::has_flags(std::string_view task_id) const {
  const std::string id(task_id);
  {
    std::shared_lock lock(pause_mutex_);
    if (pause_flags_.count(id)) return true;
  }
  std::shared_lock lock(cancel_mutex_);
  return cancellation_tokens_.count(id) > 0;
}

void ImportTaskRegistry::remove_task(std::string_view task_id) {
  const std::string id(task_id);
  std::unique_lock pause_lock(pause_mutex_);
  pause_flags_.erase(id);
  std::unique_lock cancel_lock(cancel_mutex_);
  cancellation_tokens_.erase(id);
}

std::optional<ImportTask> ImportTaskRegistry::get_task_snapshot(std::string_view task_id) {
  std::unique_lock lock(tasks_mutex_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end()) return std::nullopt;
  if (is_expired(it->second, now_())) {
    tasks_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool ImportTaskRegistry::library_has_active_import(std::string_view library_name) const {
  std::shared_lock lock(tasks_mutex_);
  for (const auto& [id, task] : tasks_)
    if (task.library_name && *task.library_name == library_name && !task.status.is_finished()) return true;
  return false;
}

void ImportTaskRegistry::force_clear_tasks_for_library(std::string_view library_name) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(tasks_mutex_);
    for (const auto& [id, task] : tasks_)
      if (task.library_name && *task.library_name == library_name) ids.push_back(id);
  }
  for (const auto& id : ids) {
    cancel_task(id);
    set_task_status(id, ImportTaskStatus::of(ImportTaskState::Cancelled));
    {
      std::unique_lock lock(tasks_mutex_);
      tasks_.erase(id);
    }
    log_stderr(fmt::format("[import_task] force_clear_tasks_for_library: removed task_id={} library={}", id,
                           library_name));
  }
  if (!store::is_library_deleted(library_name)) (void)store::clear_stale_folder_import_flag(library_name);
}

Status ImportTaskRegistry::folder_import_flag_state(const std::optional<std::string>& library_name) {
  if (!library_name || library_name->empty()) return {};
  if (library_has_active_import(*library_name)) return {};
  auto db_path = store::library_db_path(*library_name);
  if (!db_path) return {};
  auto value = store::get_library_kv(db_path, store::kFolderImportInProgressKey);
  if (!value || !*value || **value != "1") return {};
  return store::clear_stale_folder_import_flag(*library_name);
}

ImportTaskRegistry& import_task_registry() {
  static ImportTaskRegistry* registry = new ImportTaskRegistry();  // never destroyed: tasks may outlive main
  return *registry;
}

bool is_cancelled(const ImportTaskRegistry& registry, std::string_view task_id) {
  return registry.is_cancelled(task_id);
}

bool is_paused(const ImportTaskRegistry& registry, std::string_view task_id) { return registry.is_paused(task_id); }

}  // namespace papyrel::import
