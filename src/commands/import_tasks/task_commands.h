// Binding of the background import commands (src/import/tasks/background_import.h).
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::import_tasks {

void register_import_task_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::import_tasks
