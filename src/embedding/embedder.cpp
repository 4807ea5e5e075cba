/*
 * Turns text into unit-length vectors without a trained network: each token id is hashed into a
 * fixed pseudo-random vector, and a text's vector is the normalised mean of its tokens' vectors.
 * The tokenizer and the token cache form one process-wide state, reached through
 * with_embedding_state, which holds a single mutex. A tokenizer must be installed before
 * embed_texts can encode anything. After that each text is encoded and averaged under the lock,
 * and its finished vector is moved into the result.
 */
#include "embedding/embedder.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "embedding/siphash.h"
#include "utils/app_log.h"
#include "utils/clock.h"

namespace papyrel::embedding {

namespace {

// Ids below this bound are cached by index; the rest (never seen with a BERT vocabulary) in a map.
constexpr std::uint32_t kDenseCacheBound = 1u << 20;

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by state_mutex().
bool g_state_poisoned = false;

EmbeddingModelState& model_state() {
  static EmbeddingModelState state;
  return state;
}

using utils::elapsed_ms;

}  // namespace

// The values depend only on the id and the position, so a cached vector can be rebuilt exactly.
// Changing the hash, the seed or the arithmetic would make new vectors incomparable with those
// computed earlier.
Embedding hashed_token_vector(std::uint32_t token_id, std::size_t dimension) {
  const std::uint64_t seed = siphash13_u32(token_id) * 31u;  // wraps modulo 2^64
  Embedding v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) {
    const std::uint64_t g = siphash13_u64(seed + i);
    // u64 -> f32 rounds to nearest, ties to even; the scaling and doubling are exact.
    float x = static_cast<float>(g) * 0x1p-64f;
    // Maps the hash to the range -1 to 1: a hash of 2^62 scales to 0.25, shifts to -0.25 and
    // doubles to -0.5.
    x = x - 0.5f;
    v[i] = x + x;
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < dimension; ++i) {
    const float square = v[i] * v[i];
    sum += square;
  }
  // A vector of zeros has no direction, so it stays as it is instead of being divided by zero.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (auto& x : v) x /= norm;
  }
  return v;
}

// Returns a pointer into a separately allocated array. Growing the table moves only the owners, so
// earlier pointers stay valid until the cache is replaced or destroyed. The cache does no locking
// of its own; embed_texts uses it under the state lock.
const float* TokenVectorCache::get(std::uint32_t token_id) {
  auto compute = [&] {
    Embedding v = hashed_token_vector(token_id, kEmbeddingDimension);
    auto values = std::make_unique<float[]>(kEmbeddingDimension);
    std::copy(v.begin(), v.end(), values.get());
    ++count_;
    return values;
  };
  if (token_id < kDenseCacheBound) {
    // Id 101 needs 102 slots. The resize must come before the slot reference is taken, since it
    // may move the table.
    if (token_id >= dense_.size()) dense_.resize(static_cast<std::size_t>(token_id) + 1);
    auto& slot = dense_[token_id];
    if (!slot) slot = compute();
    return slot.get();
  }
  auto& slot = sparse_[token_id];
  if (!slot) slot = compute();
  return slot.get();
}

// The mutex is not recursive, so body must not call this function again, directly or through
// helpers such as embedding_model_ready. An error that body returns leaves the state usable. An
// exception may have left it half changed, so it marks the state as poisoned, and since nothing
// clears the mark, later calls are refused.
Status with_embedding_state(const std::function<Status(EmbeddingModelState&)>& body) {
  std::lock_guard lock(state_mutex());
  if (g_state_poisoned) return Errf("Lock error: {}", kPoisonedLockMessage);
  try {
    return body(model_state());
  } catch (const std::exception& e) {
    g_state_poisoned = true;
    return Errf("Embedding failed: {}", e.what());
  } catch (...) {
    g_state_poisoned = true;
    return Err("Embedding failed: unknown failure");
  }
}

Result<bool> embedding_model_ready() {
  bool ready = false;
  PAPYREL_CHECK(with_embedding_state([&](EmbeddingModelState& s) -> Status {
    ready = s.ready();
    return {};
  }));
  return ready;
}

Status install_tokenizer(std::unique_ptr<Tokenizer> tokenizer) {
  return with_embedding_state([&](EmbeddingModelState& s) -> Status {
    // The first tokenizer wins; a later one is dropped, so the tokenizer and cache in use are not
    // swapped between two texts.
    if (!s.ready()) {
      s.tokenizer = std::move(tokenizer);
      s.token_vector_cache = TokenVectorCache();
    }
    return {};
  });
}

Status load_tokenizer_file(const std::filesystem::path& path, std::chrono::steady_clock::time_point init_started) {
  embedding_verbose_log(fmt::format("loading tokenizer from {}", path.string()));
  const auto load_started = std::chrono::steady_clock::now();
  // The file is read without the lock, so other threads are not held up. Two threads may both load
  // it, and install_tokenizer then keeps the first.
  auto tokenizer = Tokenizer::from_file(path);
  if (!tokenizer) return Errf("Failed to load tokenizer: {}", tokenizer.error());
  embedding_verbose_log(fmt::format("tokenizer loaded from file in {}ms", elapsed_ms(load_started)));
  embedding_verbose_log(fmt::format("tokenizer ready (total init: {}ms)", elapsed_ms(init_started)));
  return install_tokenizer(std::make_unique<Tokenizer>(std::move(*tokenizer)));
}

bool embedding_verbose_enabled() {
  const char* value = std::getenv("PAPYREL_VERBOSE_EMBEDDING");
  if (value == nullptr) return false;
  std::string_view v(value);
  // Only these three spellings switch logging on; "True" or "yes" does not.
  return v == "1" || v == "true" || v == "TRUE";
}

void embedding_verbose_log(std::string_view message) {
  if (embedding_verbose_enabled()) embedding_log(message);
}

void embedding_log(std::string_view message) { utils::append_app_log(fmt::format("[embedding] {}", message)); }

Embedding mean_token_embedding(std::span<const std::uint32_t> ids, TokenVectorCache& cache) {
  Embedding values(kEmbeddingDimension, 0.0f);
  // No ids gives a zero vector and avoids dividing by a count of zero.
  if (ids.empty()) return values;
  // Element-wise float32 sums in id order, then the mean, then normalisation: the same order of
  // operations everywhere keeps vectors identical bit for bit.
  for (std::uint32_t id : ids) {
    const float* token = cache.get(id);
    for (std::size_t i = 0; i < kEmbeddingDimension; ++i) values[i] += token[i];
  }
  const float count = static_cast<float>(ids.size());
  for (auto& x : values) x /= count;
  float sum = 0.0f;
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) {
    const float square = values[i] * values[i];
    sum += square;
  }
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (auto& x : values) x /= norm;
  }
  return values;
}

Embedding embed_encoding(const Encoding& encoding, TokenVectorCache& cache) {
  // Padding is not part of the text: a query padded to 128 ids would otherwise be mostly the
  // vector of the padding token.
  bool padded = false;
  for (std::uint8_t m : encoding.attention_mask) padded |= m == 0;
  if (!padded) return mean_token_embedding(encoding.ids, cache);
  std::vector<std::uint32_t> ids;
  ids.reserve(encoding.ids.size());
  for (std::size_t i = 0; i < encoding.ids.size(); ++i) {
    // Ids 5, 9, 0, 0 with mask 1, 1, 0, 0 leave 5 and 9, so the mean divides by 2, not 4. Ids
    // beyond the end of a shorter mask count as text, and a fully masked input ends as the zero
    // vector.
    if (i >= encoding.attention_mask.size() || encoding.attention_mask[i] != 0) ids.push_back(encoding.ids[i]);
  }
  return mean_token_embedding(ids, cache);
}

Result<std::vector<Embedding>> embed_texts(const std::vector<std::string>& texts) {
  std::vector<Embedding> result;
  if (texts.empty()) return result;
  PAPYREL_CHECK(init_model());
  result.reserve(texts.size());
  for (const auto& text : texts) {
    // The lock is free between texts, so readiness is established anew for each one and tested
    // once more under the lock.
    PAPYREL_CHECK(init_model());
    Embedding vector;
    // The lock is held for one text at a time, so a search query can embed between two texts of
    // a long batch.
    PAPYREL_CHECK(with_embedding_state([&](EmbeddingModelState& s) -> Status {
      if (!s.ready()) return Err("Model not initialized");
      auto encoding = s.tokenizer->encode(text);
      if (!encoding) return Errf("Tokenization error: {}", encoding.error());
      vector = embed_encoding(*encoding, s.token_vector_cache);
      return {};
    }));
    result.push_back(std::move(vector));
  }
  return result;
}

Result<Embedding> embed_text(std::string_view text) {
  PAPYREL_TRY(auto vectors, embed_texts({std::string(text)}));
  // One text in means exactly one vector out on success, so front() has an element to return.
  return std::move(vectors.front());
}

}  // namespace papyrel::embedding
