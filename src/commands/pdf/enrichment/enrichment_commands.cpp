#include "commands/pdf/enrichment/enrichment_commands.h"

#include "import/enrichment/enrichment.h"
#include "kernel/command_registry.h"
#include "scholarly/openalex_enrichment.h"

namespace papyrel::commands::enrichment {

void register_enrichment_commands(app::CommandRegistry& r) {
  r.bind("manual_enrich_library_openalex", &manual_enrich_library_openalex, app::arg<std::string>("libraryName"),
         app::opt<bool>("allEntries"));
  r.bind("manual_journal_rank_library_cmd", &manual_journal_rank_library_cmd, app::arg<std::string>("libraryName"));
  r.bind("get_openalex_debug_status", &get_openalex_debug_status);
  r.waits_on_network("manual_enrich_library_openalex");
  r.waits_on_network("manual_journal_rank_library_cmd");
}

}  // namespace papyrel::commands::enrichment
