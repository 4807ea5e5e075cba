// The metadata module's PDF work as the host asks for it, in a PDF worker process
// (pdf/pdf_worker.h): the first page laid out for its title block. The worker's side is registered
// by register_metadata_jobs.
#pragma once

#include <chrono>
#include <string>

#include "metadata/title_block.h"
#include "pdf/pdf_worker.h"

namespace papyrel::metadata {

// read_first_page_layout on "pdf-title-block".
pdf::PdfWorkerResult<FirstPageLayout> read_first_page_layout_in_worker(const std::string& pdf_path,
                                                                              std::chrono::seconds limit);

void register_metadata_jobs();

}  // namespace papyrel::metadata
