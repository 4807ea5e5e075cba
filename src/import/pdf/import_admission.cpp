// Admission of one PDF of a folder import run: readiness and fingerprint, byte-identical copies in
// the run and in the library, the index state of the path and the document id.
#include <fmt/format.h>

#include "library/document_removal.h"
#include "library/import_logs.h"
#include "library/pdf_identity.h"
#include "import/pdf/import_run_state.h"

namespace papyrel::import::import_run {

namespace {

void record_duplicate(RunState& run, const std::string& path, const std::string& represented_by,
                      const std::string& fingerprint) {
  auto recorded = run.logs->record_duplicate(path, represented_by, fingerprint);
  if (!recorded) run.log(fmt::format("Could not persist duplicate PDF state {}: {}", path, recorded.error()));
  run.logs->clear(path, library::ImportLog::Failed);
}

bool has_info_entry(const RunState& run, const std::string& path) {
  return !run.info_keys || run.info_keys->count(info_json_key(run, path)) > 0;
}

}  // namespace

std::optional<AdmittedPdf> admit_pdf(RunState& run, const PdfSlot& pdf) {
  const std::size_t number = pdf.index + 1;
  const std::string& path = pdf.path;

  // Readiness and identity: a file still being written stays pending without a record.
  auto identity = library::compute_pdf_identity_async(fs::path(path));
  if (!identity) {
    const std::string& error = identity.error();
    run.log(fmt::format("Skipping PDF {}/{} until it is ready: {} ({})", number, pdf.count, path, error));
    if (identity.error().code != ErrorCode::not_ready) record_failed(run, path, error);
    return std::nullopt;
  }
  const std::string fingerprint = identity->file_fingerprint;

  // A byte-identical PDF met earlier in this run.
  if (auto earlier = run.fingerprints.find(fingerprint); earlier != run.fingerprints.end()) {
    const std::string q = earlier->second;
    auto committed = library::duplicate_state_for_fingerprint(run.store_path, path, fingerprint);
    if (committed && *committed) {
      auto state = library::refresh_file_identities(run.store_path, path, *identity, &run.canonical_paths);
      if (state && state->kind != library::IndexedFileMatch::Kind::NotIndexed) {
        auto removed =
            library::remove_document_from_library(run.library_name, state->document_id, "[deduplicate_pdf_import]");
        if (!removed) run.log(fmt::format("Could not remove duplicate PDF index {}: {}", path, removed.error()));
      }
      run.log(fmt::format("Skipping byte-identical PDF {} (already represented by {})", path, q));
      record_duplicate(run, path, q, fingerprint);
      return std::nullopt;
    }
    run.log(fmt::format("Retrying byte-identical PDF {} because the earlier copy {} was not committed", path, q));
    run.fingerprints[fingerprint] = path;
  }

  // A byte-identical PDF already in the library under a shorter path.
  auto indexed_copy = library::find_duplicate_by_fingerprint(run.store_path, path, fingerprint);
  if (indexed_copy && *indexed_copy) {
    run.log(fmt::format("Skipping byte-identical PDF {} (already indexed as {})", path, **indexed_copy));
    record_duplicate(run, path, **indexed_copy, fingerprint);
    return std::nullopt;
  }
  run.fingerprints[fingerprint] = path;

  // The index state of this path.
  auto state = library::refresh_file_identities(run.store_path, path, *identity, &run.canonical_paths);
  if (!state) {
    run.log(fmt::format("Skipping PDF {}/{}: {} (index state error: {})", number, pdf.count, path, state.error()));
    record_failed(run, path, fmt::format("index state error: {}", state.error()));
    return std::nullopt;
  }
  switch (state->kind) {
    case library::IndexedFileMatch::Kind::Unchanged:
      // A PDF stored without its info.json entry (the entry's write failed after the store) would
      // otherwise be passed over for good; it is imported again under its id to write the entry.
      if (has_info_entry(run, path)) return std::nullopt;
      run.log(fmt::format("PDF {}/{}: {} has no info.json entry; importing it again as {}", number, pdf.count, path,
                          state->document_id));
      return AdmittedPdf{state->document_id, *identity};
    case library::IndexedFileMatch::Kind::Changed:
      return AdmittedPdf{state->document_id, *identity};
    case library::IndexedFileMatch::Kind::NotIndexed:
      break;
  }

  // A new PDF gets a new document id.
  auto id = store::reserve_document_id(run.store_path, run.prefix);
  if (!id) {
    run.log(fmt::format("Skipping PDF {}/{}: {} (reserve id error: {})", number, pdf.count, path, id.error()));
    record_failed(run, path, fmt::format("reserve id error: {}", id.error()));
    return std::nullopt;
  }
  return AdmittedPdf{std::move(*id), *identity};
}

}  // namespace papyrel::import::import_run
