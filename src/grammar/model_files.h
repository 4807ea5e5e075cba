// Where the grammar model's files are found. A model folder holds `encoder_model_int8.onnx`,
// `decoder_model_int8.onnx` and `tokenizer.json` (required) and `decoder_with_past_model_int8.onnx`
// (optional, enables cached decoding). The search runs again on every call, so a folder added or
// removed while the program runs is noticed; nothing here fails towards a caller.
//
// `GEC_RESOURCE_DIR`, the folder that belongs to the installed application, is recorded once at
// start-up behind its own lock (held only to copy or replace the path).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace papyrel::grammar {

inline constexpr const char* kGecEncoderFile = "encoder_model_int8.onnx";
inline constexpr const char* kGecDecoderFile = "decoder_model_int8.onnx";
inline constexpr const char* kGecTokenizerFile = "tokenizer.json";
inline constexpr const char* kGecDecoderWithPastFile = "decoder_with_past_model_int8.onnx";

// The three required files exist as regular files (links followed).
bool has_gec_model_files(const std::filesystem::path& folder);
bool has_gec_kv_decoder_file(const std::filesystem::path& folder);

void set_gec_resource_dir(std::optional<std::filesystem::path> folder);

// The first complete folder of: GEC_MODEL_DIR (trimmed); <working folder>/<shell project>/resources/gec
// and <working folder>/resources/gec; <executable folder>/resources/gec and <executable folder>/gec;
// the recorded resource folder; <app data>/gec.
std::optional<std::filesystem::path> resolve_gec_model_dir();

// The start-up line: where the model was found, or that it is missing with a listing of
// <executable folder>/resources/gec.
std::string describe_gec_assets();

// Writes describe_gec_assets() to the application log; never fails or delays start-up otherwise.
void check_gec_assets_at_startup();

}  // namespace papyrel::grammar
