// The commands around enrichment: `manual_enrich_library_openalex` and
// `manual_journal_rank_library_cmd` (the passes for one library on request, in import/enrichment/),
// and `get_openalex_debug_status`, which tells whether the OpenAlex key is configured.
#pragma once

namespace papyrel::app {
class CommandRegistry;
}

namespace papyrel::commands::enrichment {

void register_enrichment_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::enrichment
