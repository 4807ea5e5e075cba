/*
 * Binds the scholarly searches and lookups to their command names in three separate registrations,
 * one per service area. The OpenAlex and PubMed queries are marked as waiting on the network; the
 * PubMed debug status and the folder search are not.
 */
#include "commands/scholarly/scholarly_commands.h"

#include "scholarly/oa_works_search.h"
#include "scholarly/openalex_lookup.h"
#include "scholarly/pubmed_search.h"
#include "scholarly/reference_manager.h"

namespace papyrel::commands {

namespace openalex {

void register_openalex_commands(app::CommandRegistry& r) {
  // waits_on_network() is chained to a single registration, so a new network command needs its own
  // call.
  r.async("lookup_openalex_work_metadata", &lookup_openalex_work_metadata, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("perPage")).waits_on_network();
  r.async("search_openalex_oa_works", &search_openalex_oa_works, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("perPage")).waits_on_network();
}

}  // namespace openalex

namespace pubmed {

// The optional result limit is keyed "retmax" here but "perPage" for OpenAlex; callers must use
// the matching key.
void register_pubmed_commands(app::CommandRegistry& r) {
  r.async("search_pubmed_articles", &search_pubmed_articles, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("retmax")).waits_on_network();
  r.async("lookup_pubmed_metadata", &lookup_pubmed_metadata, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("retmax")).waits_on_network();
  r.sync("get_pubmed_debug_status", &get_pubmed_debug_status);
}

}  // namespace pubmed

void register_reference_manager_commands(app::CommandRegistry& r) {
  r.async("find_reference_manager_pdf_folder", &find_reference_manager_pdf_folder, app::arg<std::string>("manager"));
}

}  // namespace papyrel::commands
