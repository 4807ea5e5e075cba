#include "metadata/metadata_jobs.h"

#include "pdf/worker/worker_runtime.h"

namespace papyrel::paper_extract {

namespace wire = pdf_import::wire;

template <class IO>
void wire_fields(IO& io, LaidOutLine& v) {
  io(v.text, v.font_size);
}

template <class IO>
void wire_fields(IO& io, FirstPageLayout& v) {
  io(v.title_block, v.lines);
}

namespace {

constexpr const char* kFirstPageLayoutJob = "metadata.first_page_layout";

}  // namespace

pdf_import::PdfWorkerResult<FirstPageLayout> read_first_page_layout_in_worker(const std::string& pdf_path,
                                                                              std::chrono::seconds limit) {
  return pdf_import::run_pdf_job_as<FirstPageLayout>(
      pdf_import::PdfJob{kFirstPageLayoutJob, pdf_import::kPdfTitleBlockWorker, limit, wire::encode(pdf_path), pdf_path});
}

void register_metadata_jobs() {
  pdf_import::worker::register_worker_job(
      kFirstPageLayoutJob, [](wire::Reader& args, pdf_import::worker::JobHost&) -> Result<std::string> {
        PAPYREL_TRY(auto layout, read_first_page_layout(args.take<std::string>()));
        return wire::encode(layout);
      });
}

}  // namespace papyrel::paper_extract
