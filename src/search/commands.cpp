#include "search/commands.h"

#include "search/search_actions.h"

namespace papyrel::commands::search {

void register_search_commands(app::CommandRegistry& r) {
  r.async("semantic_search", &semantic_search_command, app::arg<std::string>("query"), app::opt<std::uint64_t>("topK"));
  r.async("hybrid_search", &hybrid_search_command, app::arg<std::string>("query"), app::opt<std::uint64_t>("topK"),
          app::opt<std::vector<std::string>>("libraryNames"), app::opt<bool>("strictCommonWordMatch"));
  r.async("keyword_search", &keyword_search_command, app::arg<std::string>("query"), app::opt<std::uint64_t>("topK"),
          app::opt<std::vector<std::string>>("libraryNames"));
  r.async("keyword_search_batch", &keyword_search_batch_command, app::arg<std::vector<std::string>>("queries"),
          app::opt<std::uint64_t>("topK"), app::opt<std::vector<std::string>>("libraryNames"),
          app::opt<bool>("strictCommonWordMatch"));
  r.async("get_chunk_context", &get_chunk_context_command, app::arg<std::string>("documentId"),
          app::arg<std::uint64_t>("startIndex"), app::arg<std::uint64_t>("endIndex"),
          app::opt<std::uint64_t>("contextBefore"), app::opt<std::uint64_t>("contextAfter"));
  r.async("get_document_evidence_chunks", &get_document_evidence_chunks_command, app::arg<std::string>("documentId"),
          app::arg<std::vector<std::string>>("libraryNames"));
  r.async("warmup_vector_db", &warmup_vector_db_command);
}

}  // namespace papyrel::commands::search
