// The search form of a library's chunk cache, made once when the cache is filled or changed
// instead of at every query: each chunk's text lower-cased (all of them laid end to end in one
// buffer, so that a literal is looked for in a single pass), white-space-collapsed and combined
// with its context as the keyword test and the hit refinement read it, the chunks in the cache's
// scan order,
// a small copy of their embedding vectors (quantized_embeddings.h), and the library's term
// statistics (how many chunks hold each word, how long chunks are), which rank keyword hits.
//
// The index points into the cache's map: it is rebuilt by every writer of the cache, under the
// cache's unique lock (chunk_cache.h), and read under its shared lock. Its parts are plain values,
// so they can be written to and read from a store as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/text.h"
#include "store/quantized_embeddings.h"
#include "store/vector_chunk.h"

namespace papyrel::store {

using ChunkMap = std::unordered_map<std::string, VectorChunk>;

// A letter or digit (Unicode Alphabetic or Numeric) outside ASCII.
bool is_non_ascii_word_char(char32_t c);

// Calls `f` with every word of `text`: each maximal run of letters and digits.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t start = kNone;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(text[i]);
    bool word;
    if (b < 0x80) {
      word = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
      ++i;
    } else {
      word = is_non_ascii_word_char(utils::next_code_point(text, i));
    }
    if (word) {
      if (start == kNone) start = at;
    } else if (start != kNone) {
      f(text.substr(start, at - start));
      start = kNone;
    }
  }
  if (start != kNone) f(text.substr(start));
}

// The words of a set of chunks: how many chunks there are and how many words they hold, and for
// each word the chunks that hold it (its posting list, in entry order), whose number is the word's
// chunk frequency. Words are kept once each, laid end to end in `vocabulary`, and found through an
// open-addressing table of their ids.
struct TermStatistics {
  std::uint64_t chunk_count = 0;
  std::uint64_t word_total = 0;  // words of all chunks together
  // Every word (id order), each followed by a NUL byte, and where each starts.
  std::string vocabulary;
  std::vector<std::size_t> word_starts;
  std::vector<std::uint32_t> word_hashes;
  std::vector<std::vector<std::uint32_t>> postings;  // per word id
  std::vector<std::uint32_t> slots;                  // word id + 1, or 0 for a free slot

  // The word's id, or none.
  std::optional<std::uint32_t> find(std::string_view word) const;
  std::uint32_t frequency(std::string_view word) const;
  double average_words() const;
  // Counts one more chunk (entry `entry`, entries added in ascending order) with these words, in
  // any order, repeats allowed.
  void add_chunk(const std::vector<std::string_view>& words, std::uint32_t entry);
  // The entries holding a word that contains `fragment` (a text that is one word itself), ascending.
  std::vector<std::uint32_t> entries_with_word_containing(std::string_view fragment) const;
  // Calls `f` with the id of every word that contains `fragment`, in id order.
  template <class F>
  void for_each_word_containing(std::string_view fragment, F&& f) const {
    for (std::size_t from = 0; from < vocabulary.size();) {
      const std::size_t at = utils::find_substring(vocabulary, fragment, from);
      if (at == std::string_view::npos) break;
      const auto id = static_cast<std::uint32_t>(
          std::upper_bound(word_starts.begin(), word_starts.end(), at) - word_starts.begin() - 1);
      f(id);
      from = vocabulary.find('\0', at);
      if (from == std::string::npos) break;
      ++from;
    }
  }

 private:
  std::uint32_t intern(std::string_view word);
  std::string_view word(std::uint32_t id) const;
};

// Whether `text` is exactly one word (for_each_word).
bool is_one_word(std::string_view text);

struct ChunkTextIndex {
  struct IndexedChunk {
    const VectorChunk* chunk = nullptr;
    std::size_t lower_begin = 0;  // the chunk's content, lower-cased: lower[lower_begin, lower_end)
    std::size_t lower_end = 0;
    std::size_t norm_begin = 0;  // that text with its white space collapsed: norm[norm_begin, norm_end)
    std::size_t norm_end = 0;
    // The context-combined text, around the collapsed content: norm[combined_begin, combined_end).
    std::size_t combined_begin = 0;
    std::size_t combined_end = 0;
    // For a chunk with a context: its context before, a space, its content, a space and its context
    // after, the whole lower-cased, in `context_lower`; empty otherwise.
    std::size_t context_begin = 0;
    std::size_t context_end = 0;
    std::uint32_t word_count = 0;
  };
  std::vector<IndexedChunk> entries;  // in the cache's iteration order, the scan order of searches
  // Every entry's lower-cased content, each followed by a NUL byte (which no query literal holds).
  std::string lower;
  // Every entry's context-combined text, each followed by a NUL byte: the lower-cased context
  // before, the content and the context after, each with every run of white space one space and
  // none at its ends (utils::collapse_whitespace), joined by single spaces. Without a context
  // that is the collapsed content between two spaces. The collapsed content lies inside it.
  std::string norm;
  std::string context_lower;                 // see IndexedChunk::context_begin
  std::vector<std::uint32_t> with_context;  // entries whose chunk has a context text
  QuantizedEmbeddings vectors;               // the entries' embeddings, in entry order
  TermStatistics terms;

  std::string_view lower_of(const IndexedChunk& e) const {
    return std::string_view(lower).substr(e.lower_begin, e.lower_end - e.lower_begin);
  }
  std::string_view norm_of(const IndexedChunk& e) const {
    return std::string_view(norm).substr(e.norm_begin, e.norm_end - e.norm_begin);
  }
  std::string_view combined_of(const IndexedChunk& e) const {
    return std::string_view(norm).substr(e.combined_begin, e.combined_end - e.combined_begin);
  }
  std::string_view context_of(const IndexedChunk& e) const {
    return std::string_view(context_lower).substr(e.context_begin, e.context_end - e.context_begin);
  }
  // The entry whose text holds byte `offset` of `lower` (or is followed by it).
  std::size_t entry_at(std::size_t offset) const;
};

// The index of every chunk of `chunks`: those named in `row_order` in that order, then any other
// in the map's iteration order.
ChunkTextIndex build_chunk_text_index(const ChunkMap& chunks, const std::vector<std::string>& row_order = {});

}  // namespace papyrel::store
