// The hashing embedder: every token id of the sentence-transformer tokenizer maps to a fixed
// pseudo-random unit vector of 384 float32 values (SipHash-1-3 based), and a text's embedding is
// the normalised mean of the vectors of its ids. Identical bit for bit in every process and on
// every machine, so stored vectors and query vectors agree; the dot product of two embeddings is
// their cosine similarity.
//
// Process-wide state: `EmbeddingModelState` (the tokenizer and the token-vector cache) behind one
// poisonable lock, held for a readiness check, an install or the embedding of one text. The
// tokenizer is found and installed by `init_model` (embedding/provisioning.h), which every
// embedding path awaits first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedding/provisioning.h"
#include "embedding/tokenizer.h"
#include "utils/result.h"

namespace papyrel::embedding {

inline constexpr std::size_t kEmbeddingDimension = 384;

// 384 float32 values; unit length, or all zero for a text without token ids.
using Embedding = std::vector<float>;

// The token vector of one id: SipHash-1-3 (keys zero) of the id's 4 little-endian bytes seeds
// `dimension` further hashes, each mapped to [-1, 1] in float32, then normalised in float32.
Embedding hashed_token_vector(std::uint32_t token_id, std::size_t dimension);

// Token vectors computed once per id and process; never evicted (bounded by the vocabulary).
class TokenVectorCache {
 public:
  // The vector of `token_id` (kEmbeddingDimension values), computed on first use.
  const float* get(std::uint32_t token_id);
  std::size_t size() const { return count_; }

 private:
  std::vector<std::unique_ptr<float[]>> dense_;  // ids below a bound, by index
  std::unordered_map<std::uint32_t, std::unique_ptr<float[]>> sparse_;
  std::size_t count_ = 0;
};

// Ready once a tokenizer is installed; never cleared for the life of the process.
struct EmbeddingModelState {
  std::unique_ptr<Tokenizer> tokenizer;
  TokenVectorCache token_vector_cache;

  bool ready() const { return tokenizer != nullptr; }
};

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

// Runs `body` with the state locked. A poisoned lock fails with "Lock error: {}"; an exception
// escaping `body` poisons the lock for the life of the process.
Status with_embedding_state(const std::function<Status(EmbeddingModelState&)>& body);

// Whether a tokenizer is installed ("Lock error: {}" when poisoned).
Result<bool> embedding_model_ready();

// The install rule: the first tokenizer installed stays; a later one is dropped (still success).
Status install_tokenizer(std::unique_ptr<Tokenizer> tokenizer);

// Parses a tokenizer file and installs it by the install rule. "Failed to load tokenizer: {}".
Status load_tokenizer_file(const std::filesystem::path& path, std::chrono::steady_clock::time_point init_started);

// "[embedding] " lines through the application log; the verbose one only while
// PAPYREL_VERBOSE_EMBEDDING is exactly "1", "true" or "TRUE".
void embedding_verbose_log(std::string_view message);
void embedding_log(std::string_view message);
bool embedding_verbose_enabled();

// The normalised mean of the token vectors of `ids` (every occurrence counts), in float32 with a
// fixed order of summation; 384 zeros for no ids.
Embedding mean_token_embedding(std::span<const std::uint32_t> ids, TokenVectorCache& cache);

// The embedding of one encoding: its ids in order, leaving out padding (attention mask 0), which
// carries no meaning of the text.
Embedding embed_encoding(const Encoding& encoding, TokenVectorCache& cache);

// Embeds each text (special tokens added; the file's truncation applies). Awaits init_model
// first and before every text; errors: an init_model error, "Lock error: {}",
// "Model not initialized", "Tokenization error: {}". No partial result.
Result<std::vector<Embedding>> embed_texts(const std::vector<std::string>& texts);
Result<Embedding> embed_text(std::string_view text);

}  // namespace papyrel::embedding
