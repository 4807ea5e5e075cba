// Batch embedding with progress, pause and cancellation, and the body of the `generate_embeddings`
// command (defined in import/commands.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/app_handle.h"
#include "kernel/command_registry.h"
#include "embedding/embedder.h"
#include "utils/result.h"

namespace papyrel::import {

using papyrel::embedding::Embedding;

inline constexpr std::uint64_t kDefaultEmbeddingBatchSize = 100;

// Sends "import-progress" with stage "embedding" when `app` is given; never fails.
void emit_embedding_progress(kernel::AppHandle* app, std::string_view message, float progress,
                             std::optional<std::uint64_t> current, std::optional<std::uint64_t> total);

// Embeds `texts` in batches of `batch_size` (at least 1), in order. With `app`, progress events go
// out; with `task_id`, the task's cancel and pause flags are checked before every batch
// ("Import cancelled"). Errors of init_model and embed_texts pass through unchanged.
Result<std::vector<Embedding>> generate_embeddings_batch_with_progress(kernel::AppHandle* app,
                                                                       const std::vector<std::string>& texts,
                                                                       std::size_t batch_size,
                                                                       const std::optional<std::string>& task_id);

// The command body: no events, no task; `batchSize` absent means 100, 0 is refused. The answer is
// one array of 384 numbers per text, each the shortest decimal of its f32 value.
Result<nlohmann::ordered_json> generate_embeddings_command(const std::vector<std::string>& texts,
                                                           std::optional<std::uint64_t> batch_size);

}  // namespace papyrel::import
