// Commands that reach the desktop around the program: open a folder or a web link, put text on
// the clipboard, print a chat request's messages (src/desktop/desktop_shell.h).
#pragma once

namespace papyrel::app {
class CommandRegistry;
}

namespace papyrel::commands {

void register_desktop_shell_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands
