// The state that one folder import run shares with its per-PDF steps (admission, content,
// embedding and storage). Internal to the import.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/app_handle.h"
#include "chunking/chunk.h"
#include "embedding/batch.h"
#include "import/tasks/registry.h"
#include "library/pdf_identity.h"
#include "import/pdf/import_follow_ups.h"
#include "import/pdf/import_reporting.h"
#include "library/import_logs.h"
#include "library/library_document.h"
#include "metadata/metadata.h"
#include "utils/result.h"
#include "store/import_lock.h"
#include "store/storage.h"

namespace papyrel::import::import_run {

namespace fs = std::filesystem;

struct RunState {
  kernel::AppHandle* app = nullptr;
  import::ImportTaskRegistry* registry = nullptr;
  std::optional<std::string> task_id;
  bool new_pdfs_only = false;
  ImportLog log;
  ImportProgressEmitter emitter;
  ImportFollowUps follow_ups;

  std::string library_name;
  fs::path library_root;          // canonical (as recorded when that folder is gone)
  std::string library_root_text;  // its text form
  fs::path store_path;
  std::string prefix;  // the effective document-id prefix
  // Held open for the run: while one connection stays open, the many short connections of the
  // per-PDF steps do not each checkpoint and remove the write-ahead log when they close.
  std::optional<utils::Connection> keep_open;
  // The library's import lock, held by the run; an operation of this process may ask it to stop.
  const store::StoreImportLock* import_lock = nullptr;

  std::unordered_map<std::string, std::string> fingerprints;  // fingerprint -> representing path
  library::CanonicalPathCache canonical_paths;                 // stored and candidate paths, resolved once
  // info.json keys known to have an entry (read once, grown by this run's writes); none when the
  // file could not be read, and then no entry counts as missing.
  std::optional<std::set<std::string>> info_keys;
  std::optional<fs::path> ranking_marker;
  std::vector<library::LibraryDocument> results;
  // The failed and duplicate logs of the run, written in batches (set once the root is known).
  std::optional<library::ImportLogWriter> logs;

  // True when the run has a task whose cancel flag is set.
  bool cancelled() const;
  // Waits while the task is paused; "Import cancelled" when it is cancelled meanwhile.
  Status wait_while_paused() const;
  // The cancel check: "Import cancelled" when cancelled.
  Status check_cancel() const;
};

// One PDF of the run: its path and position.
struct PdfSlot {
  std::string path;
  std::size_t index = 0;  // 0-based position in the sorted list
  std::size_t count = 0;  // number of paths in the run
  std::string display_name;
};

struct AdmittedPdf {
  std::string document_id;
  store::FileIdentity identity;
};

// What the text, chunk and paper-field steps produce for one PDF.
struct PdfContent {
  std::vector<std::string> pages;
  std::uint32_t total_pages = 0;
  std::vector<chunking::Chunk> chunks;
  std::string full_text;
  std::string title;
  std::optional<std::string> abstract;
  std::string key;  // the PDF's info.json key
  metadata::DocumentSummary summary;
};

// Admission: none when the PDF is done with (pending, failed, duplicate or unchanged).
std::optional<AdmittedPdf> admit_pdf(RunState& run, const PdfSlot& pdf);

// Page text, chunks, title and abstract; none when the text could not be read (the PDF is then
// logged and recorded as failed).
std::optional<PdfContent> read_pdf_content(RunState& run, const PdfSlot& pdf, const std::string& document_id);

// Embedding, re-check, atomic store and follow-ups. An error ends the run.
Status embed_and_store_pdf(RunState& run, const PdfSlot& pdf, const AdmittedPdf& admitted, PdfContent content);

// The PDF's info.json key: its path relative to the library root, else its path text.
std::string info_json_key(const RunState& run, const std::string& path);

// Records the PDF in the failed log.
void record_failed(RunState& run, const std::string& path, std::string_view error);

}  // namespace papyrel::import::import_run
