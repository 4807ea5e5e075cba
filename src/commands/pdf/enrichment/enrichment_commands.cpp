/*
 * Registers the enrichment commands. The two library passes are registered as async and marked as
 * waiting on the network, while the debug status command takes no arguments and is registered as
 * sync.
 */
#include "commands/pdf/enrichment/enrichment_commands.h"

#include "import/enrichment/enrichment.h"
#include "kernel/command_registry.h"
#include "scholarly/openalex_enrichment.h"

namespace papyrel::commands::enrichment {

void register_enrichment_commands(app::CommandRegistry& r) {
  r.async("manual_enrich_library_openalex", &manual_enrich_library_openalex, app::arg<std::string>("libraryName"),
         app::opt<bool>("allEntries")).waits_on_network();
  r.async("manual_journal_rank_library_cmd", &manual_journal_rank_library_cmd, app::arg<std::string>("libraryName")).waits_on_network();
  r.sync("get_openalex_debug_status", &get_openalex_debug_status);
}

}  // namespace papyrel::commands::enrichment
