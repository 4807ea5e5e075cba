// The grammar model: one sentence in, its corrected form out. Behind `gec_correct_sentence` sit a
// process-wide cache of earlier answers (512 sentences at most), the model loaded on first use
// from the folder that model_files.h finds and then kept for the life of the process, and greedy
// sequence-to-sequence generation on ONNX Runtime (CPU, one intra-op thread per session): the
// encoder once, then the decoder one step per output token, at most 128 steps, start token 0,
// end token 1. With a decoder that takes past key values the loop feeds it only the newest token
// and hands the attention cache back and forth; a model whose cache outputs do not fit that layout
// is decoded whole-sequence instead.
//
// Locks: the model lock is held for the whole correction of one sentence (so the process corrects
// one sentence at a time); the cache lock only for a lookup, or for an insert made while holding
// the model lock. Order: model, then cache; the cache lock is never held while waiting for the
// model. A correction gives up with kGecCancelled at every check point once its generation is no
// longer current (before the cache lookup, after taking the model lock, after the encoder, and
// before every decoder step).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "utils/result.h"

namespace papyrel::grammar {

inline constexpr std::int64_t kDecoderStartToken = 0;
inline constexpr std::int64_t kEndToken = 1;
inline constexpr std::size_t kMaxDecoderSteps = 128;

inline constexpr const char* kGecModelDirNotFound =
    "GEC model dir not found (run scripts/download_gec_model.sh or set GEC_MODEL_DIR)";

// A float32 array as the runtime returned it (row-major).
struct F32Array {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// The index of the largest value in row 0 at the last position of logits [B, T, V]; the lowest
// index wins ties, and a row of NaNs gives 0. "empty logits" when B, T or V is 0.
Result<std::uint32_t> argmax_last_position(const F32Array& logits);

// Output names of the decoder with past that begin with "present." and end with ".decoder.key".
std::size_t count_kv_layers(const std::vector<std::string>& output_names);

// Input names that begin with "past_key_values", in declared order.
std::vector<std::string> past_input_names(const std::vector<std::string>& input_names);

// The first step's cache outputs (four per layer: decoder key, decoder value, encoder key,
// encoder value) divided into the decoder cache and the encoder cache; an incomplete layer
// contributes nothing, entries beyond `layers` are ignored.
std::pair<std::vector<F32Array>, std::vector<F32Array>> split_present_kv(const std::vector<F32Array>& entries,
                                                                         std::size_t layers);

// The past inputs of one step, layer by layer: decoder key and value, then encoder key and value.
// Fails with "KV cache length mismatch: ..." when the caches do not interleave into exactly
// `past_input_count` entries.
Result<std::vector<const F32Array*>> interleave_kv_cache(const std::vector<F32Array>& decoder_cache,
                                                         const std::vector<F32Array>& encoder_cache,
                                                         std::size_t past_input_count);

// The loaded model (sessions, tokenizer, cache layout). Opaque outside infer.cpp.
struct GecModel;

// Loads the three sessions and the tokenizer from `folder`; the error is "load encoder: {}",
// "load decoder_init: {}", "tokenizer: {}", "load decoder_with_past: {}" or the runtime's text.
Result<std::shared_ptr<GecModel>> load_gec_model(const std::filesystem::path& folder);

struct GecModelInfo {
  bool cached_decoding = false;  // the decoder with past is used
  std::size_t kv_layers = 0;
  bool has_decoder_with_past = false;  // loaded, whether or not its layout fits
};
GecModelInfo describe_gec_model(const GecModel& model);

// Measured along with a generated correction.
struct GecSentenceTimings {
  double total_ms = 0;
  double encoder_ms = 0;
  double decode_loop_ms = 0;
  std::size_t input_tokens = 0;
  std::size_t steps = 0;
  bool used_kv_cache = false;
};

// Greedy generation for one sentence with a loaded model (the caller holds the model lock).
Result<std::string> gec_generate(GecModel& model, std::string_view sentence, std::uint64_t generation,
                                 GecSentenceTimings* timings = nullptr);

enum class GecFailure {
  Cancelled,         // the generation is no longer current: stop the whole check
  ModelUnavailable,  // no model folder, or the model failed to load
  RunFailed,         // the loaded model failed on this sentence (tokenizer, a session run, its outputs)
};

// Both failures but cancellation mean the sentence went unchecked because of the model; the check
// reports the first one as its `modelError`, so a model that loads but cannot run is not taken for
// a text without problems.
struct GecError {
  GecFailure kind = GecFailure::RunFailed;
  std::string message;
};

// The corrected sentence (trailing white space already removed by the caller), from the cache
// when it was corrected before. A model failure is written to the app log once: again only after
// a sentence was corrected in between, or when the failing step changes (the text before the
// first ": ", such as "encoder run" or "load encoder").
tl::expected<std::string, GecError> gec_correct_sentence(std::string_view sentence, std::uint64_t generation);

// Sentence text -> correction, compared byte for byte. An insert that finds the map full first
// removes `evict` entries in the map's iteration order.
class GecSentenceCache {
 public:
  explicit GecSentenceCache(std::size_t capacity = 512, std::size_t evict = 128)
      : capacity_(capacity), evict_(evict) {}
  std::optional<std::string> get(const std::string& sentence) const;
  void put(const std::string& sentence, const std::string& correction);
  std::size_t size() const;
  void clear();

 private:
  std::size_t capacity_;
  std::size_t evict_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

GecSentenceCache& gec_sentence_cache();

// For tests that switch between generated models in one process: forget the loaded model.
void reset_gec_model_for_tests();

}  // namespace papyrel::grammar
