// The scholarly-service commands: the OpenAlex work lookup and open-access works search, the
// PubMed searches, and finding a reference manager's PDF folder. Each binds its arguments to the
// bodies in src/scholarly/ and returns their answer unchanged.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands {

namespace openalex {
void register_openalex_commands(app::CommandRegistry& r);
}  // namespace openalex

namespace pubmed {
void register_pubmed_commands(app::CommandRegistry& r);
}  // namespace pubmed

void register_reference_manager_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands
