/*
 * Lays the texts of a set of chunks end to end in shared buffers and answers word lookups over
 * them. build_chunk_text_index first appends each chunk's lower-cased, collapsed and
 * context-combined text and records its place as offsets. A second pass splits the lower-cased
 * texts into words and feeds them to TermStatistics, which gives each new word the next id. Both
 * passes and the embeddings follow one entry order, so one number stands for a chunk in the
 * entries, the posting lists and the vectors.
 */
#include "store/chunk_text_index.h"

#include <unordered_set>

#include <algorithm>
#include <functional>

#include <unicode/uchar.h>

namespace papyrel::store {

bool is_non_ascii_word_char(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || u_isdigit(static_cast<UChar32>(c)) ||
         u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
}

namespace {

std::uint32_t hash_word(std::string_view s) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

std::string_view TermStatistics::word(std::uint32_t id) const {
  const std::size_t start = word_starts[id];
  // The end leaves out the closing NUL: with the vocabulary "ab\0cde\0" the starts are 0 and 3, so
  // word 0 is [0, 2) and word 1, the last, ends at 7 - 1 = 6.
  const std::size_t end = id + 1 < word_starts.size() ? word_starts[id + 1] - 1 : vocabulary.size() - 1;
  return std::string_view(vocabulary).substr(start, end - start);
}

std::optional<std::uint32_t> TermStatistics::find(std::string_view w) const {
  if (slots.empty()) return std::nullopt;
  const std::uint32_t h = hash_word(w);
  const std::size_t mask = slots.size() - 1;
  // The table's size is a power of two, so the mask wraps the probe, and at least half the slots
  // stay free, so the search for an absent word ends at a 0.
  for (std::size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
    const std::uint32_t id = slots[i] - 1;
    if (word_hashes[id] == h && word(id) == w) return id;
  }
  return std::nullopt;
}

std::uint32_t TermStatistics::intern(std::string_view w) {
  if (auto id = find(w)) return *id;
  // Keep the table at most half full.
  if ((postings.size() + 1) * 2 > slots.size()) {
    // With 1024 slots the 512th word still fits (512 * 2 = 1024); the 513th doubles the table.
    // Every id is placed anew because the mask changed, from the stored hashes and without
    // comparing words, which are distinct.
    std::vector<std::uint32_t> grown(std::max<std::size_t>(slots.size() * 2, 1024), 0);
    const std::size_t mask = grown.size() - 1;
    for (std::uint32_t id = 0; id < postings.size(); ++id) {
      std::size_t i = word_hashes[id] & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = id + 1;
    }
    slots = std::move(grown);
  }
  // The id is the word's index in word_starts, word_hashes and postings alike, so all three must
  // grow together.
  const std::uint32_t id = static_cast<std::uint32_t>(postings.size());
  const std::uint32_t h = hash_word(w);
  word_starts.push_back(vocabulary.size());
  vocabulary += w;
  vocabulary.push_back('\0');
  word_hashes.push_back(h);
  postings.emplace_back();
  const std::size_t mask = slots.size() - 1;
  std::size_t i = h & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = id + 1;
  return id;
}

std::uint32_t TermStatistics::frequency(std::string_view w) const {
  auto id = find(w);
  return id ? static_cast<std::uint32_t>(postings[*id].size()) : 0;
}

double TermStatistics::average_words() const {
  return chunk_count == 0 ? 0.0 : static_cast<double>(word_total) / static_cast<double>(chunk_count);
}

void TermStatistics::add_chunk(const std::vector<std::string_view>& words, std::uint32_t entry) {
  ++chunk_count;
  // Repeats count here, while a posting list takes an entry once: the words a, b, a add 3 to the
  // total and one entry to each of two lists.
  word_total += words.size();
  for (auto w : words) {
    // Entries come in ascending order, so a repeat of the word in this chunk is the list's last.
    auto& list = postings[intern(w)];
    if (list.empty() || list.back() != entry) list.push_back(entry);
  }
}

std::vector<std::uint32_t> TermStatistics::entries_with_word_containing(std::string_view fragment) const {
  // Many words may hold a short fragment, and their lists overlap: the entries are marked, then
  // read off in order.
  std::vector<std::uint8_t> marked;
  std::size_t count = 0;
  for_each_word_containing(fragment, [&](std::uint32_t id) {
    for (const std::uint32_t e : postings[id]) {
      if (e >= marked.size()) marked.resize(std::max<std::size_t>(e + 1, chunk_count), 0);
      count += marked[e] ? 0 : 1;
      marked[e] = 1;
    }
  });
  std::vector<std::uint32_t> entries;
  entries.reserve(count);
  for (std::uint32_t e = 0; e < marked.size(); ++e)
    if (marked[e]) entries.push_back(e);
  return entries;
}

bool is_one_word(std::string_view text) {
  std::size_t words = 0;
  std::size_t length = 0;
  for_each_word(text, [&](std::string_view w) {
    ++words;
    length = w.size();
  });
  // The length test turns down text around the word: " cat" holds one word, but of 3 bytes out of
  // 4. Empty text has no word and gives false.
  return words == 1 && length == text.size();
}

std::size_t ChunkTextIndex::entry_at(std::size_t offset) const {
  // The first entry whose text ends after the offset (its NUL byte counts as its own).
  auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                             [](std::size_t value, const IndexedChunk& e) { return value < e.lower_end + 1; });
  // With lower_end 2 and 6, offset 2 (the first NUL) gives entry 0 and offset 3 gives entry 1; an
  // offset past the last NUL gives entries.size(), which is no entry.
  return static_cast<std::size_t>(it - entries.begin());
}

namespace {

// The chunks in row order, then those the order does not name.
std::vector<const VectorChunk*> ordered_chunks(const ChunkMap& chunks, const std::vector<std::string>& row_order) {
  std::vector<const VectorChunk*> ordered;
  ordered.reserve(chunks.size());
  std::unordered_set<const VectorChunk*> seen;
  seen.reserve(chunks.size());
  for (const auto& id : row_order) {
    auto it = chunks.find(id);
    // An id without a chunk is passed over and a repeated id keeps its first place, so no chunk is
    // listed twice.
    if (it != chunks.end() && seen.insert(&it->second).second) ordered.push_back(&it->second);
  }
  if (ordered.size() != chunks.size()) {
    for (const auto& [id, chunk] : chunks)
      if (seen.insert(&chunk).second) ordered.push_back(&chunk);
  }
  return ordered;
}

}  // namespace

ChunkTextIndex build_chunk_text_index(const ChunkMap& chunks, const std::vector<std::string>& row_order) {
  ChunkTextIndex index;
  index.entries.reserve(chunks.size());
  std::size_t bytes = 0;
  for (const auto& [id, chunk] : chunks) bytes += chunk.content.size() + 1;
  index.lower.reserve(bytes);
  index.norm.reserve(bytes + 2 * chunks.size());
  std::vector<std::string_view> words;
  for (const VectorChunk* in_order : ordered_chunks(chunks, row_order)) {
    const VectorChunk& chunk = *in_order;
    ChunkTextIndex::IndexedChunk e;
    e.chunk = &chunk;
    e.lower_begin = index.lower.size();
    index.lower += utils::to_lower(chunk.content);
    e.lower_end = index.lower.size();
    index.lower.push_back('\0');
    const bool has_context = chunk.context_before || chunk.context_after;
    e.combined_begin = index.norm.size();
    if (chunk.context_before) index.norm += utils::collapse_whitespace(utils::to_lower(*chunk.context_before));
    index.norm.push_back(' ');
    e.norm_begin = index.norm.size();
    index.norm += utils::collapse_whitespace(std::string_view(index.lower).substr(e.lower_begin, e.lower_end - e.lower_begin));
    e.norm_end = index.norm.size();
    // For a first chunk "A  B" without context, norm becomes " a b " and a NUL: the combined text
    // is [0, 5) and the collapsed content [1, 4).
    index.norm.push_back(' ');
    if (chunk.context_after) index.norm += utils::collapse_whitespace(utils::to_lower(*chunk.context_after));
    e.combined_end = index.norm.size();
    index.norm.push_back('\0');
    if (has_context) {
      std::string raw;
      raw.reserve(chunk.content.size() + 64);
      if (chunk.context_before) raw += *chunk.context_before;
      raw += ' ';
      raw += chunk.content;
      raw += ' ';
      if (chunk.context_after) raw += *chunk.context_after;
      e.context_begin = index.context_lower.size();
      index.context_lower += utils::to_lower(raw);
      e.context_end = index.context_lower.size();
      index.with_context.push_back(static_cast<std::uint32_t>(index.entries.size()));
    }
    index.entries.push_back(e);
  }
  // Words are read once the buffer no longer moves.
  for (std::uint32_t k = 0; k < index.entries.size(); ++k) {
    auto& e = index.entries[k];
    words.clear();
    // The views point into index.lower and need to last only until add_chunk returns, as intern
    // copies new words; k ascends, as the posting lists require.
    for_each_word(index.lower_of(e), [&](std::string_view w) { words.push_back(w); });
    e.word_count = static_cast<std::uint32_t>(words.size());
    index.terms.add_chunk(words, k);
  }
  std::vector<const std::vector<float>*> vectors;
  vectors.reserve(index.entries.size());
  for (const auto& e : index.entries) vectors.push_back(&e.chunk->embedding);
  index.vectors = quantize_embeddings(vectors);
  return index;
}

}  // namespace papyrel::store
