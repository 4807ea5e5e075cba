/*
 * Connects the batch embedder to the import's progress events and task registry, and shapes its
 * vectors into the command's JSON answer. generate_embeddings_batch_with_progress fills the hooks
 * for whatever the caller supplied and leaves the rest empty; generate_embeddings_command calls it
 * with neither app nor task.
 */
#include "import/generate_embeddings.h"

#include "import/tasks/registry.h"
#include "import/pdf/import_progress.h"
#include "embedding/batch.h"
#include "utils/f32_json.h"

namespace papyrel::import {

namespace emb = papyrel::embedding;

void emit_embedding_progress(kernel::AppHandle* app, std::string_view message, float progress,
                             std::optional<std::uint64_t> current, std::optional<std::uint64_t> total) {
  if (app == nullptr) return;
  ImportProgress record;
  record.stage = "embedding";
  record.message = std::string(message);
  record.progress = progress;
  record.current = current;
  record.total = total;
  emit_import_progress(*app, record);
}

Result<std::vector<Embedding>> generate_embeddings_batch_with_progress(kernel::AppHandle* app,
                                                                       const std::vector<std::string>& texts,
                                                                       std::size_t batch_size,
                                                                       const std::optional<std::string>& task_id) {
  emb::BatchHooks hooks;
  if (app != nullptr) {
    // The hook keeps the raw pointer, so the app handle has to outlive the embedding run.
    hooks.report = [app](const emb::BatchProgress& p) {
      emit_embedding_progress(app, p.message, p.progress, p.current, p.total);
    };
  }
  if (task_id) {
    // Each hook owns a copy of the id and asks the registry on every call, so a flag set while
    // batches are running is noticed.
    hooks.is_cancelled = [id = *task_id] {
      return is_cancelled(import_task_registry(), id);
    };
    hooks.is_paused = [id = *task_id] { return is_paused(import_task_registry(), id); };
  }
  return emb::embed_in_batches(texts, batch_size, hooks);
}

Result<nlohmann::ordered_json> generate_embeddings_command(const std::vector<std::string>& texts,
                                                           std::optional<std::uint64_t> batch_size) {
  const std::uint64_t size = batch_size.value_or(kDefaultEmbeddingBatchSize);
  // Zero texts per batch would never finish; refuse it rather than guess a size.
  if (size == 0) return Err("Invalid batchSize: 0 (must be at least 1)");
  // The cap matters where size_t is narrower than 64 bits: there a plain cast would turn
  // 4294967296 into 0, the very size refused above.
  PAPYREL_TRY(auto vectors, generate_embeddings_batch_with_progress(
                                nullptr, texts, static_cast<std::size_t>(std::min<std::uint64_t>(size, SIZE_MAX)),
                                std::nullopt));
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& v : vectors) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    // Pushing the float directly would widen it to double and print 0.1f as 0.10000000149011612.
    for (float x : v) values.push_back(utils::f32_json(x));
    answer.push_back(std::move(values));
  }
  return answer;
}

}  // namespace papyrel::import
