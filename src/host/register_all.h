// The command table of the program: every part's commands, defined by the parts themselves, put
// together and checked once at start-up.
#pragma once

#include <string>

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::host {

using kernel::CommandRegistry;

// Defines the commands of every part in `registry`.
void register_all_commands(CommandRegistry& registry);

// A table with a name defined twice ends the process with exit code 101, after
// "Failed to build the command table: command `{name}` is defined twice" on `fd`.
void require_sound_command_table(const CommandRegistry& registry, int fd);

// One "name mode" line per command ("sync" or "async"), ordered by name.
std::string command_list_text(const CommandRegistry& registry);

}  // namespace papyrel::host
