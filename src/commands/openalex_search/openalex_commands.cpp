/*
 * Binds two command names to their handlers, each with a `query` text and an optional unsigned
 * `perPage`. Callers reach the handlers through the name strings, so these must survive a handler
 * rename.
 */
#include "commands/openalex_search/openalex_commands.h"

#include "commands/openalex_search/oa_works_search.h"
#include "commands/openalex_search/openalex_lookup.h"

namespace papyrel::commands::openalex {

void register_openalex_commands(app::CommandRegistry& r) {
  r.bind("lookup_openalex_work_metadata", &lookup_openalex_work_metadata, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("perPage"));
  r.bind("search_openalex_oa_works", &search_openalex_oa_works, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("perPage"));
}

}  // namespace papyrel::commands::openalex
