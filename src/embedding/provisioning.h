// Tokenizer provisioning: finds `tokenizer.json` of "sentence-transformers/all-MiniLM-L6-v2" among
// the program's resources, then in the user's model-hub cache, and only in development builds
// fetches it from the model hub (a 5 s lookup, then three downloads limited to 90/180/300 s with
// pauses of 3 s and 6 s). An installed build never touches the network for it.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace papyrel::embedding {

inline constexpr const char* kTokenizerRepo = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* kTokenizerFileName = "tokenizer.json";
inline constexpr const char* kTokenizerCacheModelFolder = "models--sentence-transformers--all-MiniLM-L6-v2";

// Makes the tokenizer ready; idempotent and cheap once ready. Concurrent callers on an
// uninitialised state are admitted one at a time in arrival order, so only one searches or fetches.
Status init_model();

// The limits of the hub steps: the quick lookup, the three download attempts, and the pause
// after failed attempt k (k times `pause_unit`).
struct HubLimits {
  std::chrono::milliseconds lookup{5000};
  std::array<std::chrono::milliseconds, 3> attempts{std::chrono::seconds(90), std::chrono::seconds(180),
                                                    std::chrono::seconds(300)};
  std::chrono::milliseconds pause_unit{3000};
};

// Up to three hub download attempts; installs the parsed tokenizer and returns the file's path.
Result<std::filesystem::path> download_tokenizer_with_retry(const HubLimits& limits = {});

// The resource folder recorded by start-up for the tokenizer search (none when unresolved).
void set_embedding_resource_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> embedding_resource_dir();

// Shipped-file candidates, in search order (at most 14, no duplicates).
std::vector<std::filesystem::path> resource_tokenizer_candidates();
// The first candidate that exists.
std::optional<std::filesystem::path> find_resource_tokenizer();

// HOME (else USERPROFILE, else ".") joined with ".cache/huggingface/hub".
std::filesystem::path hf_cache_dir();
// The first snapshot folder, in listing order, holding tokenizer.json.
std::optional<std::filesystem::path> find_hf_cache_tokenizer(const std::filesystem::path& cache);

// False for a development build: the executable's folder is named exactly "release" or "debug".
bool is_packaged_app();
bool is_packaged_executable(const std::filesystem::path& executable);

// The quick hub lookup (a blocking job): the client's local path of tokenizer.json, or its error.
Result<std::filesystem::path> hub_tokenizer_lookup();

// The start-up warm-up task: awaits init_model and writes one "[startup] " line to stderr.
void embedding_warmup();

}  // namespace papyrel::embedding
