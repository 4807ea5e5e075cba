// Binds every built command body to the command table. Names whose subsystem is not built are
// left unbound and answer "Command {} not found".
#pragma once

namespace papyrel::app {

class CommandRegistry;
void register_all_commands(CommandRegistry& registry);

}  // namespace papyrel::app
