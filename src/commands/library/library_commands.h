// Binding of the paper-library commands (library information and folder, documents, removal and
// pruning, import state, figures, abstracts and the interface's per-library files).
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::library {

void register_paper_library_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::library
