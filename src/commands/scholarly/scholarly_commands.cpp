#include "commands/scholarly/scholarly_commands.h"

#include "scholarly/oa_works_search.h"
#include "scholarly/openalex_lookup.h"
#include "scholarly/pubmed_search.h"
#include "scholarly/reference_manager.h"

namespace papyrel::commands {

namespace openalex {

void register_openalex_commands(app::CommandRegistry& r) {
  r.bind("lookup_openalex_work_metadata", &lookup_openalex_work_metadata, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("perPage"));
  r.bind("search_openalex_oa_works", &search_openalex_oa_works, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("perPage"));
  r.waits_on_network("lookup_openalex_work_metadata");
  r.waits_on_network("search_openalex_oa_works");
}

}  // namespace openalex

namespace pubmed {

void register_pubmed_commands(app::CommandRegistry& r) {
  r.bind("search_pubmed_articles", &search_pubmed_articles, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("retmax"));
  r.bind("lookup_pubmed_metadata", &lookup_pubmed_metadata, app::arg<std::string>("query"),
         app::opt<std::uint32_t>("retmax"));
  r.bind("get_pubmed_debug_status", &get_pubmed_debug_status);
  r.waits_on_network("search_pubmed_articles");
  r.waits_on_network("lookup_pubmed_metadata");
}

}  // namespace pubmed

void register_reference_manager_commands(app::CommandRegistry& r) {
  r.bind("find_reference_manager_pdf_folder", &find_reference_manager_pdf_folder, app::arg<std::string>("manager"));
}

}  // namespace papyrel::commands
