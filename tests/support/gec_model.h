// Tiny grammar model folders for tests, written by tests/support/make_gec_model.py (python3-onnx):
// an encoder, a decoder and a decoder with past that copy their input and correct the one word
// "go" to "goes", with variants for the error paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace papyrel::testing {

struct GecModelVariant {
  // "normal", "none" (no decoder with past), "fewer-inputs" (one layer of past inputs short),
  // "four-per-layer" (returns the encoder cache as well), "unnamed" (cache outputs not named
  // present.*), "reads-hidden" (declares encoder_hidden_states and reads it).
  std::string past = "normal";
  int layers = 2;
  std::optional<int> constant_token;  // the decoders emit only this token (1: the end token)
  int slow_dim = 0;                   // a [d,d]x[d,d] product in every decoder step
  std::optional<std::string> truncate;  // file of the folder cut to half its size
  std::optional<std::filesystem::path> tokenizer;  // instead of the small generated one
  bool bad_tokenizer = false;
  // A model that loads but fails when run: "encoder-int32" (input_ids declared int32),
  // "encoder-2d" (hidden states of rank 2), "decoder-int32-mask" (the decoder's mask declared
  // int32), "logits-2d", "empty-vocab" (logits [1, t, 0]), "past-int32-ids" (the decoder with
  // past declares its input_ids int32, so the second step fails).
  std::optional<std::string> fault;
};

// Writes the folder; throws std::runtime_error with the generator's output when it fails.
void make_gec_model(const std::filesystem::path& dir, const GecModelVariant& variant = {});

}  // namespace papyrel::testing
