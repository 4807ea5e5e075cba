// Embedding, re-check, atomic store and follow-ups of one PDF of a folder import run.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "import/generate_embeddings.h"
#include "library/import_logs.h"
#include "library/pdf_identity.h"
#include "import/pdf/import_run_state.h"
#include "pdf/pdf_worker.h"
#include "utils/app_log.h"
#include "store/library_paths.h"
#include "store/vector_chunk.h"

namespace papyrel::import::import_run {

namespace {

constexpr std::size_t kEmbeddingBatch = 32;
constexpr auto kFigureLimit = std::chrono::seconds(60);

// Consumes its chunk and embedding: their strings and vector are moved into the record, so the
// caller must not read them afterwards.
store::VectorChunk to_vector_chunk(chunking::Chunk&& chunk, const std::string& document_id,
                                       std::vector<float>&& embedding) {
  store::VectorChunk record;
  record.id = std::move(chunk.id);
  record.document_id = document_id;
  record.content = std::move(chunk.content);
  record.page_number = chunk.page_number;
  record.chunk_index = chunk.chunk_index;
  record.embedding = std::move(embedding);
  record.start_index = chunk.start_index;
  record.end_index = chunk.end_index;
  record.context_before = std::move(chunk.context_before);
  record.context_after = std::move(chunk.context_after);
  return record;
}

// Runs after the document is stored, so a missing step, a missing data folder, a timeout or a
// worker error ends only the figure step and is not passed on to the import.
void extract_figures(const RunState& run, const PdfSlot& pdf, const std::string& document_id) {
  const auto& extract = run.follow_ups.extract_pdf_figures_to_dir;
  if (!extract) return;
  auto data_dir = store::library_data_dir(run.library_name);
  if (!data_dir) return;
  std::error_code ec;
  // The error_code form keeps a failed folder creation from throwing out of this function, as the
  // call stands outside the try block.
  fs::create_directories(*data_dir, ec);
  const fs::path out_dir = *data_dir / "figures" / document_id;
  const std::string path = pdf.path;
  // A cancel of the run kills the figure worker; its staging folder goes with it.
  pdf::ScopedPdfJobCancel cancel([&run] { return run.cancelled(); });
  try {
    auto outcome = extract(path, out_dir, document_id, kFigureLimit);
    if (outcome) {
      utils::append_app_log(fmt::format("[figures] {} extracted {} image(s)", document_id, *outcome));
    } else if (outcome.error().kind == pdf::PdfWorkerError::Kind::TimedOut) {
      utils::append_app_log(
          fmt::format("[figures] {} timed out after {}s (continuing import)", document_id, outcome.error().seconds));
    } else {
      utils::log_stderr(fmt::format("[figures] {}: {}", document_id, outcome.error().to_string()));
    }
  } catch (const std::exception& e) {
    utils::log_stderr(fmt::format("[figures] {} join: {}", document_id, e.what()));
  }
}

}  // namespace

// Success does not mean the PDF was stored: a skipped or pending PDF also returns success, and
// only a stored one is appended to run.results. An error ends the whole run. Nothing is written to
// the store until every batch is embedded and the file has been checked again, so leaving earlier
// drops the collected records without a partial document.
Status embed_and_store_pdf(RunState& run, const PdfSlot& pdf, const AdmittedPdf& admitted, PdfContent content) {
  const std::size_t number = pdf.index + 1;
  const std::size_t n = pdf.count;
  const std::string& name = pdf.display_name;
  const std::string& document_id = admitted.document_id;

  // Embedding, in batches with cancel and pause checks around each.
  PAPYREL_CHECK(run.check_cancel());
  PAPYREL_CHECK(run.wait_while_paused());
  const float base = embedding_base(pdf.index, n);
  std::vector<store::VectorChunk> records;
  records.reserve(content.chunks.size());
  // A PDF without chunks, such as one with no readable text, skips embedding but is still stored,
  // with its title, page count and an empty chunk list.
  if (!content.chunks.empty()) {
    run.emitter.emit("embedding", fmt::format("Embedding PDF {}/{}: {}...", number, n, name), base, number, n);
    // Rounds up: 70 chunks give (70 + 31) / 32 = 3 batches, of 32, 32 and 6 chunks.
    const std::size_t batch_count = (content.chunks.size() + kEmbeddingBatch - 1) / kEmbeddingBatch;
    std::size_t done = 0;
    for (std::size_t start = 0; start < content.chunks.size(); start += kEmbeddingBatch) {
      PAPYREL_CHECK(run.check_cancel());
      PAPYREL_CHECK(run.wait_while_paused());
      const std::size_t end = std::min(start + kEmbeddingBatch, content.chunks.size());
      std::vector<std::string> texts;
      texts.reserve(end - start);
      // The text is copied because the chunk still needs its content when it becomes a record
      // further down.
      for (std::size_t c = start; c < end; ++c) texts.push_back(content.chunks[c].content);
      auto vectors =
          import::generate_embeddings_batch_with_progress(run.app, texts, kEmbeddingBatch, run.task_id);
      std::optional<std::string> failure;
      bool mismatch = false;
      if (!vectors) {
        // The counts must match because vectors are paired with chunks by position below; a short
        // answer would be indexed past its end.
        failure = vectors.error();
      } else if (vectors->size() != texts.size()) {
        failure = fmt::format("Embedding count mismatch: {} chunks vs {} embeddings", texts.size(), vectors->size());
        mismatch = true;
      }
      // An embedding failure ends the run unless it imports new PDFs only; then this PDF is
      // recorded as failed and the run goes on with the next. Batches already embedded for it are
      // discarded.
      if (failure) {
        if (!run.new_pdfs_only) return Err(std::move(*failure));
        if (mismatch) {
          run.log(fmt::format("Skipping PDF {}/{}: {} ({})", number, n, name, *failure));
          record_failed(run, pdf.path, *failure);
        } else {
          run.log(fmt::format("Skipping PDF {}/{}: {} (embedding error: {})", number, n, name, *failure));
          record_failed(run, pdf.path, fmt::format("embedding error: {}", *failure));
        }
        return {};
      }
      // Vectors are numbered within the batch and chunks within the document: in the second batch
      // start is 32, so chunk 33 takes vector 1.
      for (std::size_t c = start; c < end; ++c)
        records.push_back(to_vector_chunk(std::move(content.chunks[c]), document_id, std::move((*vectors)[c - start])));
      PAPYREL_CHECK(run.check_cancel());
      ++done;
      // The batches share a span of 0.04 above the base: after 2 of 3 batches the progress is base
      // + 0.027. The storing event then follows at base + 0.05.
      run.emitter.emit("embedding",
                       fmt::format("Embedding PDF {}/{}: {} (batch {}/{})", number, n, name, done, batch_count),
                       base + static_cast<float>(done) / static_cast<float>(std::max<std::size_t>(batch_count, 1)) * 0.04f,
                       number, n);
    }
  }
  PAPYREL_CHECK(run.check_cancel());

  // A file that vanished or changed since admission stays pending for a later import.
  auto after = library::compute_pdf_identity_async(fs::path(pdf.path));
  // Neither this case nor the next adds a failed record or marks the file done; they only clear
  // the task's current file.
  if (!after) {
    run.log(fmt::format("PDF became unavailable while importing; leaving it pending: {} ({})", pdf.path, after.error()));
    if (run.task_id) run.registry->set_task_current_file(*run.task_id, std::nullopt);
    return {};
  }
  // Any one difference is enough: a file whose time stamp changed while its bytes stayed the same
  // is also left pending. This keeps text taken from an older state of the file from being stored
  // under its new identity.
  if (after->file_size != admitted.identity.file_size || after->file_mtime_ms != admitted.identity.file_mtime_ms ||
      after->file_fingerprint != admitted.identity.file_fingerprint) {
    run.log(fmt::format("PDF changed while importing; leaving it pending for retry: {}", pdf.path));
    if (run.task_id) run.registry->set_task_current_file(*run.task_id, std::nullopt);
    return {};
  }
  store::StoreDocumentArgs store;
  store.db_path = run.store_path;
  store.library_name = run.library_name;
  store.library_root = run.library_root_text;
  store.document_id = document_id;
  store.file_path = pdf.path;
  // The title is copied because the result entry at the end still needs it, while full_text has
  // its last use here and is moved.
  store.title = content.title;
  store.total_pages = content.total_pages;
  store.identity = *after;
  store.chunks = std::move(records);
  store.full_text = std::move(content.full_text);
  // A store failure ends the run in every mode, unlike an embedding failure.
  if (auto stored = store::store_document_atomic(store); !stored)
    return Errf("Failed to atomically store PDF: {}", stored.error());

  // Follow-ups of a stored PDF.
  if (run.task_id) run.registry->mark_task_file_done(*run.task_id);
  // Old failed and duplicate records are cleared only once the store has succeeded, so a failed
  // attempt leaves them in place.
  run.logs->clear(pdf.path, library::ImportLog::Failed);
  run.logs->clear(pdf.path, library::ImportLog::Duplicate);
  // An error here ends the run with the document already stored. On a later import admit_pdf finds
  // the path unchanged but without an entry, and admits it again under the same id.
  PAPYREL_TRY(auto info_path, metadata::write_library_info_json(run.library_name, content.key, content.summary));
  // Keeps the key set in step with the file, so this run does not take the entry for missing. When
  // the set could not be read it stays absent, because a set holding only this key would make all
  // other entries look missing.
  if (run.info_keys) run.info_keys->insert(content.key);
  run.ranking_marker = info_path;
  if (run.follow_ups.enrich_info_with_openalex)
    run.follow_ups.enrich_info_with_openalex(run.library_name, info_path, {content.key});
  // Comes after the store and the info.json entry, so slow or failing figure work cannot cost the
  // PDF either of them.
  extract_figures(run, pdf, document_id);
  run.emitter.emit("storing", fmt::format("Stored PDF {}/{}: {}", number, n, name), base + 0.05f, number, n);

  library::LibraryDocument doc;
  doc.document_id = document_id;
  doc.title = std::move(content.title);
  doc.file_path = pdf.path;
  doc.total_pages = content.total_pages;
  run.results.push_back(std::move(doc));
  return {};
}

}  // namespace papyrel::import::import_run
