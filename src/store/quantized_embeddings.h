// A second, small copy of a library's cached embedding vectors for searches by meaning: every
// vector of the library's common length kept as 8-bit integers with one scale per vector, all laid
// end to end. A query reads a quarter of the bytes of the vectors themselves and gets, for each
// chunk, its cosine within a known bound; the search then scores exactly only the chunks whose
// bound reaches the best ones (semantic_search.h), so its answer is the exact one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace papyrel::store {

struct QuantizedEmbeddings {
  std::size_t dimension = 0;          // the length shared by most vectors; 0 when there is none
  std::vector<std::int8_t> values;    // entry k at [k * dimension, (k + 1) * dimension)
  std::vector<float> scale;           // per entry: value = scale × integer
  std::vector<float> norm;            // per entry: the square root of the float sum of squares, in order
  std::vector<float> l1;              // per entry: the sum of the absolute values
  // Per entry: 1 when the approximation does not apply (another length, a value that is not a
  // finite number, a zero vector) and the chunk is always scored exactly.
  std::vector<std::uint8_t> exact_only;
};

// The copy of the vectors, one entry per vector in the given order.
QuantizedEmbeddings quantize_embeddings(const std::vector<const std::vector<float>*>& vectors);

// The query prepared for one search: integers, scale, norm. Unusable (and every chunk is then
// scored exactly) when its length differs from the copy's or a value is not a finite number.
struct QuantizedQuery {
  bool usable = false;
  std::vector<std::int16_t> values;
  float scale = 0.0f;
  float norm = 0.0f;
  float l1 = 0.0f;  // the sum of the absolute values of scale × integer
};

QuantizedQuery quantize_query(const QuantizedEmbeddings& copy, const std::vector<float>& query);

// For entry k: the approximate cosine with the query and a bound that the cosine computed exactly
// (cosine_similarity, in float) never passes: |exact − approx| ≤ error.
void approximate_cosine(const QuantizedEmbeddings& copy, const QuantizedQuery& query, std::size_t k, float& approx,
                        float& error);

}  // namespace papyrel::store
