// The steps of an import that belong to other parts of the program and are installed by them at
// start-up: the text recognition of a cover's title band, the OpenAlex enrichment of a new
// info.json entry, the figure extraction of a stored PDF and the journal ranking at the end of a
// run. A step that is not installed is skipped; the import says so once in the application log.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metadata/pdf_title.h"
#include "pdf/pdf_worker.h"
#include "utils/result.h"

namespace papyrel::import {

struct ImportFollowUps {
  // Lines recognised in the title band of page 1, with their boxes (none when there is none).
  metadata::CoverOcr ocr_pdf_cover;
  // Fills the listed info.json entries from OpenAlex; its outcome is ignored.
  std::function<void(const std::string& library, const std::filesystem::path& info_json,
                     const std::vector<std::string>& keys)>
      enrich_info_with_openalex;
  // Writes the PDF's figures and manifest.json into `out_dir` within `limit`; the number of
  // figures written.
  std::function<pdf::PdfWorkerResult<std::size_t>(const std::string& pdf_path,
                                                         const std::filesystem::path& out_dir,
                                                         const std::string& document_id, std::chrono::seconds limit)>
      extract_pdf_figures_to_dir;
  // Ranks the journals of the library's info.json entries; its outcome is ignored.
  std::function<void(const std::string& library, const std::filesystem::path& info_json)> rank_library_journals;
};

// Installs the steps (each may stay empty); called at start-up by the parts that provide them.
void set_import_follow_ups(ImportFollowUps follow_ups);
ImportFollowUps import_follow_ups();

// Writes, once per process, which follow-up steps this build runs without.
void note_missing_follow_ups_once(const ImportFollowUps& follow_ups);

}  // namespace papyrel::import
