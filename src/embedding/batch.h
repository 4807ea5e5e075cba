// Batch embedding: a long list of texts embedded in batches, with progress reports and, for a
// background import, cancel and pause checks before every batch. The import adapts it to the
// "import-progress" event and its task registry (import/generate_embeddings.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "embedding/embedder.h"
#include "utils/result.h"

namespace papyrel::embedding {

// "Import cancelled" (code cancelled): how an import ends once its task is cancelled, whether it
// stops between batches here or between the PDFs of a folder import.
Error import_cancelled();

struct BatchProgress {
  std::string message;
  float progress = 0.0f;  // 0 to 1
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
};

struct BatchHooks {
  std::function<void(const BatchProgress&)> report;  // empty: nothing is reported
  // Both empty when the run belongs to no task: then no flag is checked.
  std::function<bool()> is_cancelled;
  std::function<bool()> is_paused;
  std::chrono::milliseconds pause_poll{100};
};

// Embeds `texts` in order, `batch_size` (at least 1) at a time. Reports "Initializing embedding
// model..." (0) and "Model initialized, starting embedding generation..." (0.05) only when the
// tokenizer was not ready; "Generating embeddings: {done}/{total} texts" before batch k when it is
// the last, k is a multiple of 8, or total <= 4 x batch_size; "Embeddings generated successfully"
// (1) at the end. Errors: "Import cancelled", "Lock error: {}", init_model and embed_texts errors
// unchanged. No texts: an empty list at once, without touching the model.
Result<std::vector<Embedding>> embed_in_batches(const std::vector<std::string>& texts, std::size_t batch_size,
                                                const BatchHooks& hooks);

}  // namespace papyrel::embedding
