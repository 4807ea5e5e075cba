#include "app/entry/register_all.h"

#include "app/command_registry.h"
#include "app/shell_commands.h"

namespace papyrel::app {

void register_all_commands(CommandRegistry& r) {
  register_shell_commands(r);
}

}  // namespace papyrel::app
