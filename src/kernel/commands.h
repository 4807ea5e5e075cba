// The kernel's own commands: greet, write_app_log, get_app_config, set_app_config.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::kernel {

void register_kernel_commands(CommandRegistry& registry);

}  // namespace papyrel::kernel
