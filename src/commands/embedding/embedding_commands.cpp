/*
 * Binds the generate_embeddings command to its handler, with a required list of texts and an
 * optional batch size.
 */
#include "commands/embedding/embedding_commands.h"

#include "import/generate_embeddings.h"

namespace papyrel::commands::embedding {

void register_embedding_commands(app::CommandRegistry& r) {
  r.async("generate_embeddings", &generate_embeddings_command, app::arg<std::vector<std::string>>("texts"),
         app::opt<std::uint64_t>("batchSize"));
}

}  // namespace papyrel::commands::embedding
