// Binding of the paper-library commands (library information and folder, documents, removal and
// pruning, import state, figures, abstracts and the interface's per-library files), of the library
// lifecycle, of the default library's chunk store and of the cold start's pending imports; the
// bodies live in src/import/.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::library {

void register_paper_library_commands(app::CommandRegistry& r);
void register_library_lifecycle_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::library

namespace papyrel::commands {

void register_vector_db_chunk_commands(app::CommandRegistry& r);
void register_cold_start_file_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands
