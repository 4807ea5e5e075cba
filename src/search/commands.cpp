/*
 * Binds each search command's public name to its handler and declares the arguments by name and
 * type, so a call's named values can reach the handler's parameters. The strings are what callers
 * use: renaming one here changes the interface.
 */
#include "search/commands.h"

#include "search/search_actions.h"

namespace papyrel::search {

void register_search_commands(kernel::CommandRegistry& r) {
  r.async("semantic_search", &semantic_search_command, kernel::arg<std::string>("query"),
          kernel::opt<std::uint64_t>("topK"));
  r.async("hybrid_search", &hybrid_search_command, kernel::arg<std::string>("query"),
          kernel::opt<std::uint64_t>("topK"), kernel::opt<std::vector<std::string>>("libraryNames"),
          kernel::opt<bool>("strictCommonWordMatch"));
  // Unlike the batch form below, this command declares no `strictCommonWordMatch`, so a caller
  // cannot choose it here.
  r.async("keyword_search", &keyword_search_command, kernel::arg<std::string>("query"),
          kernel::opt<std::uint64_t>("topK"), kernel::opt<std::vector<std::string>>("libraryNames"));
  r.async("keyword_search_batch", &keyword_search_batch_command, kernel::arg<std::vector<std::string>>("queries"),
          kernel::opt<std::uint64_t>("topK"), kernel::opt<std::vector<std::string>>("libraryNames"),
          kernel::opt<bool>("strictCommonWordMatch"));
  // The chunk range is required; only the context widths around it are optional.
  r.async("get_chunk_context", &get_chunk_context_command, kernel::arg<std::string>("documentId"),
          kernel::arg<std::uint64_t>("startIndex"), kernel::arg<std::uint64_t>("endIndex"),
          kernel::opt<std::uint64_t>("contextBefore"), kernel::opt<std::uint64_t>("contextAfter"));
  // Here `libraryNames` is required, while the searches above that take it leave it optional.
  r.async("get_document_evidence_chunks", &get_document_evidence_chunks_command, kernel::arg<std::string>("documentId"),
          kernel::arg<std::vector<std::string>>("libraryNames"));
  r.async("warmup_vector_db", &warmup_vector_db_command);
}

}  // namespace papyrel::search
