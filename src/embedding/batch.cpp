/*
 * Embeds a long list of texts in consecutive batches and returns the vectors in input order. The
 * run first makes sure the model is ready, then for each batch checks the task, reports progress
 * and calls embed_texts. A cancel or an error ends the run without handing back the vectors made
 * so far.
 */
#include "embedding/batch.h"

#include <thread>

#include <fmt/format.h>

#include "utils/app_log.h"
#include "utils/clock.h"

namespace papyrel::embedding {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReportEveryBatches = 8;
constexpr std::size_t kShortRunBatches = 4;

using utils::elapsed_ms;

// Before a batch: a cancel ends the run; a pause waits, still honouring a cancel.
Status check_task(const BatchHooks& hooks) {
  // Without is_cancelled the pause hook is not consulted either.
  if (!hooks.is_cancelled) return {};
  if (hooks.is_cancelled()) return Err(import_cancelled());
  while (hooks.is_paused && hooks.is_paused()) {
    // Checked on every round, so a paused run notices a cancel after at most about one pause_poll.
    if (hooks.is_cancelled()) return Err(import_cancelled());
    std::this_thread::sleep_for(hooks.pause_poll);
  }
  return {};
}

}  // namespace

Error import_cancelled() { return Error(ErrorCode::cancelled, "Import cancelled"); }

Result<std::vector<Embedding>> embed_in_batches(const std::vector<std::string>& texts, std::size_t batch_size,
                                                const BatchHooks& hooks) {
  const std::size_t total = texts.size();
  std::vector<Embedding> result;
  // This comes before the batch size check, so an empty list succeeds even with a batch size of 0.
  if (total == 0) return result;
  if (batch_size == 0) return Err("Invalid batch size: 0 (must be at least 1)");
  auto report = [&](std::string message, float progress, std::optional<std::uint64_t> current,
                    std::optional<std::uint64_t> count) {
    if (hooks.report) hooks.report(BatchProgress{std::move(message), progress, current, count});
  };

  const auto started = Clock::now();
  // Asked before init_model, because afterwards the answer could not tell whether this run had to
  // wait for loading.
  PAPYREL_TRY(const bool was_ready, embedding_model_ready());
  if (!was_ready) {
    embedding_verbose_log("generate_embeddings_batch_with_progress: starting model initialization");
    report("Initializing embedding model...", 0.0f, std::nullopt, std::nullopt);
  }
  if (auto status = init_model(); !status) {
    utils::append_app_log(
        fmt::format("[embedding] model initialization failed in {}ms: {}", elapsed_ms(started), status.error()));
    return Err(std::move(status).error());
  }
  if (!was_ready) {
    embedding_verbose_log(fmt::format("model initialization completed in {}ms", elapsed_ms(started)));
    embedding_verbose_log(fmt::format("starting embedding generation for {} texts", total));
    report("Model initialized, starting embedding generation...", 0.05f, std::nullopt, std::nullopt);
  }

  result.reserve(total);
  // total <= 4 x batch_size, written so that a huge batch size cannot overflow.
  const bool short_run = batch_size >= (total + kShortRunBatches - 1) / kShortRunBatches;
  for (std::size_t k = 0, start = 0; start < total; ++k, start += batch_size) {
    PAPYREL_CHECK(check_task(hooks));
    // Ten texts in batches of 4 end at 4, 8 and 10. Comparing with the remainder avoids computing
    // start + batch_size when it could overflow.
    const std::size_t end = batch_size >= total - start ? total : start + batch_size;
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t done = end;
    if (done == total || k % kReportEveryBatches == 0 || short_run) {
      // In float32, in this order, so the reported values are the same everywhere.
      const float progress = (static_cast<float>(done) / static_cast<float>(total)) * 0.95f + 0.05f;
      report(fmt::format("Generating embeddings: {}/{} texts", done, total), progress, done, total);
    }
    embedding_verbose_log(fmt::format("embedding batch {}..{} / {}", start + 1, done, total));
    PAPYREL_TRY(auto vectors, embed_texts(batch));
    for (auto& v : vectors) result.push_back(std::move(v));
    // Leaving here skips the loop's start += batch_size, which could wrap around for a huge batch
    // size.
    if (end == total) break;
  }

  report("Embeddings generated successfully", 1.0f, total, total);
  embedding_verbose_log(fmt::format("embedding generation finished for {} texts", total));
  return result;
}

}  // namespace papyrel::embedding
