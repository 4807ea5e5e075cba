/*
 * Ties seven command names to the functions that answer them, together with the argument names a
 * caller uses. The five async entries include four that query a remote service and are marked as
 * waiting on the network; the two status entries are sync and take no arguments.
 */
#include "scholarly/commands.h"

#include "kernel/command_registry.h"
#include "scholarly/oa_works_search.h"
#include "scholarly/openalex_enrichment.h"
#include "scholarly/openalex_lookup.h"
#include "scholarly/pubmed_search.h"
#include "scholarly/reference_manager.h"

namespace papyrel::scholarly {

// Arguments are listed in the order of the function's parameters, as with query, per_page and
// request_id of search_openalex_oa_works, so reordering either side means changing both.
void register_scholarly_commands(kernel::CommandRegistry& r) {
  r.async("lookup_openalex_work_metadata", &lookup_openalex_work_metadata, kernel::arg<std::string>("query"),
          kernel::opt<std::uint32_t>("perPage"), kernel::opt<std::string>("requestId"))
      .waits_on_network();
  r.async("search_openalex_oa_works", &search_openalex_oa_works, kernel::arg<std::string>("query"),
          kernel::opt<std::uint32_t>("perPage"), kernel::opt<std::string>("requestId"))
      .waits_on_network();
  r.sync("get_openalex_debug_status", &get_openalex_debug_status);

  r.async("search_pubmed_articles", &search_pubmed_articles, kernel::arg<std::string>("query"),
          kernel::opt<std::uint32_t>("retmax"), kernel::opt<std::string>("requestId"))
      .waits_on_network();
  r.async("lookup_pubmed_metadata", &lookup_pubmed_metadata, kernel::arg<std::string>("query"),
          kernel::opt<std::uint32_t>("retmax"), kernel::opt<std::string>("requestId"))
      .waits_on_network();
  r.sync("get_pubmed_debug_status", &get_pubmed_debug_status);

  // Async, but without the network mark that the searches carry.
  r.async("find_reference_manager_pdf_folder", &find_reference_manager_pdf_folder, kernel::arg<std::string>("manager"));
}

}  // namespace papyrel::scholarly
