/*
 * Binds four desktop command names directly to their functions; the quoted command and argument
 * names are what callers use, so renaming a C++ function leaves them unchanged, but editing a
 * string does not.
 */
#include "commands/desktop/desktop_commands.h"

#include "desktop/desktop_shell.h"
#include "kernel/command_registry.h"

namespace papyrel::commands {

void register_desktop_shell_commands(app::CommandRegistry& r) {
  r.sync("open_folder_in_shell", &open_folder_in_shell, app::arg<std::string>("path"));
  r.sync("copy_text_to_clipboard", &copy_text_to_clipboard_command, app::arg<std::string>("text"));
  r.sync("open_external_url_in_shell", &open_external_url_in_shell, app::arg<std::string>("url"));
  r.sync("debug_log_llm_messages", &debug_log_llm_messages, app::arg<std::vector<DebugChatMessage>>("messages"));
}

}  // namespace papyrel::commands
