// Clearing folder-import marks left behind by a run that ended during a folder import.
#include "utils/app_log.h"
#include "utils/file_lock.h"
#include "store/library_manager.h"
#include "store/store_files.h"

namespace papyrel::store {

Status clear_stale_folder_import_flag(std::string_view library_name) {
  if (is_library_deleted(library_name)) return {};
  StorePath db_path = library_db_path(normalize_library_name(library_name));
  if (!db_path) return {};
  auto flag = get_library_kv(db_path, kFolderImportInProgressKey);
  if (!flag || !*flag || **flag != "1") return {};
  // A run of another process that still holds the library's import lock is alive, not stale.
  if (auto lock = utils::try_lock_file(import_lock_path(*db_path)); lock && !*lock) return {};
  PAPYREL_CHECK(set_folder_import_in_progress(db_path, false));
  utils::log_stderr(fmt::format("[vector_db] cleared stale folder_import_in_progress for {}", library_name));
  return {};
}

Status clear_all_stale_folder_import_flags() {
  PAPYREL_TRY(auto names, list_library_names());
  for (const auto& name : names) PAPYREL_CHECK(clear_stale_folder_import_flag(name));
  return {};
}

}  // namespace papyrel::store
