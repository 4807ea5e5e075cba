// Binding of the embedding command (src/import/generate_embeddings.h).
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::embedding {

void register_embedding_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::embedding
