/*
 * The host functions pack their arguments with the wire encoder, run a named job in a PDF worker
 * process and get a typed result back. The handlers set up by register_figure_jobs unpack the same
 * arguments in the worker, call the in-process function and encode its answer. Both halves must
 * agree on job name, argument order and result type. The library import's extraction also wraps
 * its job in a staging step that runs on the host.
 */
#include "figures/figure_jobs.h"

#include "figures/embedded_figures.h"
#include "figures/image_cover.h"
#include "pdf/worker/pdf_wire.h"
#include "pdf/worker/worker_runtime.h"

namespace papyrel::figures {

// The order of the fields is the wire layout of a placement in the placements job's answer, so a
// field added to the struct also has to be added here to reach the host.
template <class IO>
void wire_fields(IO& io, FigurePlacement& v) {
  io(v.x, v.y, v.width, v.height, v.page);
}

}  // namespace papyrel::figures

namespace papyrel::figures {

namespace fs = std::filesystem;
namespace wire = pdf::wire;
using pdf::PdfJob;
using pdf::PdfWorkerError;
using pdf::PdfWorkerResult;

namespace {

constexpr const char* kExtractFiguresJob = "figures.extract";
constexpr const char* kImageCoverJob = "figures.image_cover";
constexpr const char* kPlacementsJob = "figures.placements";

// Turns an in-process result into a handler's answer: an error passes through unchanged, a value
// becomes wire bytes.
template <class T>
Result<std::string> encoded(Result<T> value) {
  if (!value) return Err(std::move(value).error());
  return wire::encode(*value);
}

}  // namespace

PdfWorkerResult<std::size_t> extract_pdf_figures_in_worker(const std::string& pdf_path, const fs::path& out_dir,
                                                           const std::string& document_id,
                                                           std::chrono::seconds limit) {
  // The count crosses as a 64-bit integer, and the handler casts to the same type before it
  // encodes.
  return pdf::run_pdf_job_as<std::uint64_t>(
      PdfJob{kExtractFiguresJob, pdf::kPdfFigureExtractWorker, limit, wire::encode(pdf_path, out_dir, document_id),
             pdf_path});
}

PdfWorkerResult<std::size_t> figure_extraction_in_worker(const std::string& pdf_path, const fs::path& out_dir,
                                                         const std::string& document_id, std::chrono::seconds limit) {
  // The staging function's error carries only a code and a text, so the typed worker error is kept
  // beside it for the return below.
  std::optional<PdfWorkerError> worker_error;
  auto count = extract_figures_by_staging(
      out_dir,
      [&](const fs::path& staging) -> Result<std::size_t> {
        auto done = extract_pdf_figures_in_worker(pdf_path, staging, document_id, limit);
        if (done) return *done;
        worker_error = done.error();
        // A worker that gave no answer leaves no folder behind; one that failed in its job still
        // replaces the old figures with its empty folder.
        const bool answered = done.error().kind == PdfWorkerError::Kind::JobFailed;
        // The code decides what happens to the staging folder: cancelled discards it, while
        // unknown lets it be put in place.
        return Err(answered ? ErrorCode::unknown : ErrorCode::cancelled, done.error().to_string());
      },
      [](const std::function<void()>& commit) {
        // The time limit is enforced on the worker, which has ended its job by now, so the host
        // commits unconditionally.
        commit();
        return true;
      });
  // The worker's own error comes first; an error without one arose in the staging steps and is
  // wrapped as a failed job.
  if (count) return *count;
  if (worker_error) return tl::unexpected(std::move(*worker_error));
  return tl::unexpected(PdfWorkerError::job_failed(count.error(), count.error().code));
}

PdfWorkerResult<std::map<std::uint32_t, double>> largest_image_cover_in_worker(const std::string& pdf_path,
                                                                              const std::vector<std::uint32_t>& pages,
                                                                              std::chrono::seconds limit) {
  return pdf::run_pdf_job_as<std::map<std::uint32_t, double>>(
      PdfJob{kImageCoverJob, pdf::kPdfFigureExtractWorker, limit, wire::encode(pdf_path, pages), pdf_path});
}

PdfWorkerResult<std::vector<FigurePlacement>> find_figure_placements_in_worker(
    const std::string& pdf_path, const std::vector<pdf::FigureRecord>& embedded, std::chrono::seconds limit) {
  return pdf::run_pdf_job_as<std::vector<FigurePlacement>>(
      PdfJob{kPlacementsJob, pdf::kPdfFigureExtractWorker, limit, wire::encode(pdf_path, embedded), pdf_path});
}

// Has to run in the worker process before a job with one of these names can be served there.
void register_figure_jobs() {
  using pdf::worker::JobHost;
  pdf::worker::register_worker_job(kExtractFiguresJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    std::string pdf_path, document_id;
    fs::path out_dir;
    // Arguments are read in the order the host encoded them, and a mismatch is refused before any
    // folder is touched.
    args(pdf_path, out_dir, document_id);
    if (!args.done()) return Err("unreadable job arguments");
    auto count = extract_pdf_figures_to_dir(pdf_path, out_dir, document_id);
    if (!count) return Err(std::move(count).error());
    return wire::encode(static_cast<std::uint64_t>(*count));
  });
  pdf::worker::register_worker_job(kImageCoverJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    std::string pdf_path;
    std::vector<std::uint32_t> pages;
    args(pdf_path, pages);
    if (!args.done()) return Err("unreadable job arguments");
    return encoded(largest_image_cover(pdf_path, pages));
  });
  pdf::worker::register_worker_job(kPlacementsJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    std::string pdf_path;
    std::vector<pdf::FigureRecord> embedded;
    args(pdf_path, embedded);
    if (!args.done()) return Err("unreadable job arguments");
    return encoded(find_figure_placements(pdf_path, embedded));
  });
}

}  // namespace papyrel::figures
