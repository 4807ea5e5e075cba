// Keyword query parsing and matching: the input is split at its first NUL byte (or in the middle)
// into a query and a chunk text; the chunk is tested with and without a context.
#include <vector>

#include "fuzz_targets.h"
#include "store/search/keyword_query.h"

namespace papyrel::fuzz {

int fuzz_keyword_query(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) cut = input.size() / 2;
  const std::string_view query_text = input.substr(0, cut);
  const std::string_view chunk_text = input.substr(std::min(cut + 1, input.size()));
  for (const bool strict : {false, true}) {
    auto query = store::search::build_keyword_query(query_text, strict, 5);
    if (!query) continue;
    store::VectorChunk chunk;
    chunk.id = "c";
    chunk.document_id = "d";
    chunk.content = std::string(chunk_text);
    std::vector<store::search::ScoredHit> hits;
    (void)store::search::score_chunk_keywords(*query, chunk, hits);
    (void)store::search::all_words_window(*query, chunk.content);
    chunk.context_before = std::string(query_text);
    chunk.context_after = std::string(chunk_text.substr(0, chunk_text.size() / 2));
    const store::search::ChunkMatchText match(chunk);
    (void)store::search::chunk_matches_keyword_query(*query, match);
    (void)store::search::chunk_holds_all_words(*query, match);
  }
  return 0;
}

}  // namespace papyrel::fuzz
