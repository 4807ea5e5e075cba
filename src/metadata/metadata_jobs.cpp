/*
 * Runs the first-page layout in a PDF worker: the host sends the path under a job name, and the
 * handler registered under that name returns the encoded layout.
 */
#include "metadata/metadata_jobs.h"

#include "pdf/worker/worker_runtime.h"

namespace papyrel::metadata {

namespace wire = pdf::wire;

template <class IO>
void wire_fields(IO& io, LaidOutLine& v) {
  // One field list serves every IO type, so the field order cannot differ between them.
  io(v.text, v.font_size);
}

template <class IO>
void wire_fields(IO& io, FirstPageLayout& v) {
  io(v.title_block, v.lines);
}

namespace {

constexpr const char* kFirstPageLayoutJob = "metadata.first_page_layout";

}  // namespace

pdf::PdfWorkerResult<FirstPageLayout> read_first_page_layout_in_worker(const std::string& pdf_path,
                                                                              std::chrono::seconds limit) {
  return pdf::run_pdf_job_as<FirstPageLayout>(
      pdf::PdfJob{kFirstPageLayoutJob, pdf::kPdfTitleBlockWorker, limit, wire::encode(pdf_path), pdf_path});
}

void register_metadata_jobs() {
  pdf::worker::register_worker_job(
      kFirstPageLayoutJob, [](wire::Reader& args, pdf::worker::JobHost&) -> Result<std::string> {
        // Takes the single string the host encoded as arguments; change both sides together.
        PAPYREL_TRY(auto layout, read_first_page_layout(args.take<std::string>()));
        return wire::encode(layout);
      });
}

}  // namespace papyrel::metadata
