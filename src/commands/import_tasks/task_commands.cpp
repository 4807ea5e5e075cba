/*
 * Binds the background import command names to their handlers: two commands start an import, and
 * the others address a task by its id.
 */
#include "commands/import_tasks/task_commands.h"

#include "import/tasks/background_import.h"

namespace papyrel::commands::import_tasks {

void register_import_task_commands(app::CommandRegistry& r) {
  // The caller supplies taskId at the start and passes the same id to the commands below. Both
  // start commands also take the app through with_app(); libraryName is optional here but required
  // for the folder variant.
  r.async("start_background_import", &start_background_import, app::with_app(), app::arg<std::string>("taskId"),
         app::arg<std::string>("directoryPath"), app::arg<std::string>("documentIdPrefix"),
         app::opt<std::string>("libraryName"));
  r.async("start_background_import_folder_new_pdfs", &start_background_import_folder_new_pdfs, app::with_app(),
         app::arg<std::string>("taskId"), app::arg<std::string>("libraryName"),
         app::arg<std::string>("documentIdPrefix"));
  r.async("get_import_task_status", &get_import_task_status, app::arg<std::string>("taskId"));
  r.async("pause_import_task", &pause_import_task, app::arg<std::string>("taskId"));
  r.async("resume_import_task", &resume_import_task, app::arg<std::string>("taskId"));
  r.async("cancel_import_task", &cancel_import_task, app::arg<std::string>("taskId"));
  r.async("clear_import_task_data", &clear_import_task_data, app::arg<std::string>("taskId"));
}

}  // namespace papyrel::commands::import_tasks
