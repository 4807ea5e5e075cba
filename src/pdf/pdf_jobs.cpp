// The PDF module's jobs, both sides: the host's calls (each runs one job in a worker) and, in
// register_pdf_jobs, what the worker does for each kind.
#include "pdf/pdf_jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "pdf/figure_render.h"
#include "pdf/ocr/cover_ocr.h"
#include "pdf/pdf_document.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "pdf/worker/pdf_wire.h"
#include "pdf/worker/worker_runtime.h"

namespace papyrel::pdf {

namespace {

// Job kinds of this module.
constexpr const char* kPlainTextPagesJob = "pdf.plain_text_pages";
// Each kind string is used twice, once in the host's call and once in register_pdf_jobs, so both
// sides must go through the same constant.
constexpr const char* kTextByPagesJob = "pdf.text_by_pages";
constexpr const char* kStructuredPagesJob = "pdf.structured_pages";
constexpr const char* kInfoFieldsJob = "pdf.info_fields";
constexpr const char* kInfoMetadataJob = "pdf.info_metadata";
constexpr const char* kCountPagesJob = "pdf.count_pages";
constexpr const char* kEnginePageCountJob = "pdf.engine_page_count";
constexpr const char* kPageTreeShortfallJob = "pdf.page_tree_shortfall";
constexpr const char* kCoverOcrJob = "pdf.cover_ocr";
constexpr const char* kRenderFiguresJob = "pdf.render_figures";

// What the render pass asks of the host while it runs.
constexpr const char* kSaveAssetCall = "save_asset";
// Sent with host.emit, which brings no answer back to the pass, while save_asset goes through
// host.call and returns the host's result.
constexpr const char* kProgressEvent = "progress";

// Page counts have no limit of their own; they read the document's structure only.
constexpr std::uint64_t kPageCountLimitSeconds = 60;

// Builds a job whose only argument is the path. The path goes in twice: encoded as the worker's
// arguments, and plain so that a crash error can name the PDF.
PdfJob path_job(const char* kind, const char* name, std::uint64_t limit_seconds, const std::string& path) {
  return PdfJob{kind, name, std::chrono::seconds(limit_seconds), wire::encode(path), path};
}

}  // namespace

// ---- the host's calls --------------------------------------------------------------------------

PdfWorkerResult<std::vector<std::string>> plain_text_pages_with_timeout(const std::string& path,
                                                                         std::uint64_t limit_seconds) {
  return run_pdf_job_as<std::vector<std::string>>(
      path_job(kPlainTextPagesJob, kPdfTextExtractWorker, limit_seconds, path));
}

// `worker_name` changes only the name the worker runs under; the kind, and so the work done, stays
// the same.
PdfWorkerResult<PdfInfoTexts> read_pdf_info_fields_with_timeout(const std::string& path, std::uint64_t limit_seconds,
                                                                const char* worker_name) {
  return run_pdf_job_as<PdfInfoTexts>(path_job(kInfoFieldsJob, worker_name, limit_seconds, path));
}

PdfWorkerResult<PdfInfoFields> read_pdf_info_metadata_with_timeout(const std::string& path,
                                                                   std::chrono::milliseconds limit) {
  // Built without path_job, which takes whole seconds: a limit of 1500 ms reaches the worker
  // uncut.
  return run_pdf_job_as<PdfInfoFields>(PdfJob{kInfoMetadataJob, kPdfInfoTitleWorker, limit, wire::encode(path), path});
}

PdfWorkerResult<std::vector<std::string>> extract_text_by_pages_with_timeout(const std::string& path,
                                                                              std::uint64_t limit_seconds) {
  return run_pdf_job_as<std::vector<std::string>>(path_job(kTextByPagesJob, kPdfTextExtractWorker, limit_seconds, path));
}

PdfWorkerResult<PdfTextExtraction> extract_structured_pages_with_timeout(const std::string& path,
                                                                         bool with_layout_and_ocr,
                                                                         std::uint64_t limit_seconds) {
  // The flag picks the worker's name and also travels as the second argument, because the worker
  // chooses its work from the arguments and not from its name.
  PdfJob job{kStructuredPagesJob, with_layout_and_ocr ? kPdfHybridTextExtractWorker : kPdfTextExtractWorker,
             std::chrono::seconds(limit_seconds), wire::encode(path, with_layout_and_ocr), path};
  return run_pdf_job_as<PdfTextExtraction>(job);
}

PdfWorkerResult<StructuredBlock> ocr_pdf_cover_block_with_timeout(const std::string& path, std::uint64_t limit_seconds) {
  return run_pdf_job_as<StructuredBlock>(path_job(kCoverOcrJob, kPdfCoverOcrWorker, limit_seconds, path));
}

PdfWorkerResult<std::uint32_t> count_pdf_pages_in_worker(const std::string& path) {
  return run_pdf_job_as<std::uint32_t>(path_job(kCountPagesJob, kPdfTextExtractWorker, kPageCountLimitSeconds, path));
}

PdfWorkerResult<std::uint32_t> engine_page_count_in_worker(const std::string& path) {
  return run_pdf_job_as<std::uint32_t>(
      path_job(kEnginePageCountJob, kPdfTextExtractWorker, kPageCountLimitSeconds, path));
}

// Two layers to test: an error means the job gave no answer, while an empty optional is a
// successful answer.
PdfWorkerResult<std::optional<PageTreeShortfall>> find_page_tree_shortfall_in_worker(const std::string& path) {
  return run_pdf_job_as<std::optional<PageTreeShortfall>>(
      path_job(kPageTreeShortfallJob, kPdfTextExtractWorker, kPageCountLimitSeconds, path));
}

// Blocks for a whole worker job of its own before the extraction can start. A failed count is not
// reported; it becomes an unknown count, which gives 120 s, while a count of 50 pages gives 300 s.
std::uint64_t hybrid_extract_limit_for_file(const std::string& path) {
  auto count = engine_page_count_in_worker(path);
  return hybrid_extract_limit_seconds(count ? std::optional<std::uint32_t>(*count) : std::nullopt);
}

PdfWorkerResult<FigureRenderResult> render_figures_in_worker(
    const std::string& pdf_path, const std::string& document_id, const std::vector<std::string>& page_texts,
    const std::vector<std::uint32_t>& extra_pages, const std::vector<VectorFigureSeed>& seeds,
    const FigureRenderOptions& options, const DocumentAssetSaver& save, const PdfImportProgressSink& progress,
    std::uint64_t limit_seconds) {
  // The order of the encoded values must match the args(...) list in the worker's handler. The
  // callbacks cannot cross to another process, so only a bool saying whether `progress` is set is
  // sent.
  PdfJob job{kRenderFiguresJob, kPdfFigureExtractWorker, std::chrono::seconds(limit_seconds),
             wire::encode(pdf_path, document_id, page_texts, extra_pages, seeds, options, static_cast<bool>(progress)),
             pdf_path};
  // The hooks hold `save` and `progress` by reference, which works because the job runs to its end
  // inside this function.
  PdfJobHooks hooks;
  hooks.on_event = [&](std::string_view name, std::string_view payload) {
    // Events with another name, and payloads that do not decode, are dropped without failing the
    // job.
    if (name != kProgressEvent || !progress) return;
    if (auto p = wire::decode<PdfImportProgress>(payload)) progress(*p);
  };
  hooks.on_call = [&](std::string_view name, std::string_view payload) -> Result<std::string> {
    if (name != kSaveAssetCall) return Errf("unknown call {}", name);
    // The fields are taken in the order the worker's save function encodes them, and none is used
    // until done() has accepted the payload.
    wire::Reader r(payload);
    const auto id = r.take<std::string>();
    const auto requested = r.take<std::string>();
    const auto bytes = r.take<std::string>();
    if (!r.done()) return Err("unreadable call");
    // Calling an empty std::function would throw, so a missing store is answered as an error the
    // worker can handle.
    if (!save) return Err("no asset store");
    return save(id, requested, bytes);
  };
  return run_pdf_job_as<FigureRenderResult>(job, hooks);
}

// ---- what the worker does ------------------------------------------------------------------------

namespace worker {

namespace {

// Turns a job function's Result into the handler's: a value becomes bytes, an error passes on with
// its text and code. Functions that return a plain value use wire::encode directly.
template <class T>
Result<std::string> encoded(Result<T> value) {
  if (!value) return Err(std::move(value).error());
  return wire::encode(*value);
}

}  // namespace

// Each handler must take its arguments in the order and with the types the matching host call
// encoded.
void register_pdf_jobs() {
  register_worker_job(kPlainTextPagesJob, [](wire::Reader& args, JobHost&) {
    return encoded(plain_text_pages(args.take<std::string>()));
  });
  register_worker_job(kTextByPagesJob, [](wire::Reader& args, JobHost&) {
    return encoded(extract_text_by_pages(args.take<std::string>()));
  });
  register_worker_job(kStructuredPagesJob, [](wire::Reader& args, JobHost&) {
    // Each take has its own statement because C++ leaves the evaluation order of function
    // arguments open; written inside the call, the flag could be read before the path.
    const auto path = args.take<std::string>();
    const bool with_layout_and_ocr = args.take<bool>();
    return encoded(extract_structured_pages(path, with_layout_and_ocr));
  });
  // The return type is spelled out because the body returns plain bytes, which have to become a
  // Result.
  register_worker_job(kInfoFieldsJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    return wire::encode(read_pdf_info_fields(args.take<std::string>()));
  });
  register_worker_job(kInfoMetadataJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    return wire::encode(read_pdf_info_metadata(args.take<std::string>()));
  });
  register_worker_job(kCountPagesJob, [](wire::Reader& args, JobHost&) {
    return encoded(count_pdf_pages(args.take<std::string>()));
  });
  register_worker_job(kEnginePageCountJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    const auto path = args.take<std::string>();
    // A failed bind returns its error here, before the document is touched.
    PAPYREL_TRY(auto binding, bind_pdfium());
    return encoded(pdfium_page_count(binding, path));
  });
  register_worker_job(kPageTreeShortfallJob, [](wire::Reader& args, JobHost&) -> Result<std::string> {
    return wire::encode(find_page_tree_shortfall(args.take<std::string>()));
  });
  register_worker_job(kCoverOcrJob, [](wire::Reader& args, JobHost&) {
    return encoded(ocr_pdf_cover_block(args.take<std::string>()));
  });
  register_worker_job(kRenderFiguresJob, [](wire::Reader& args, JobHost& host) -> Result<std::string> {
    std::string pdf_path, document_id;
    std::vector<std::string> page_texts;
    std::vector<std::uint32_t> extra_pages;
    std::vector<VectorFigureSeed> seeds;
    FigureRenderOptions options;
    bool with_progress = false;
    args(pdf_path, document_id, page_texts, extra_pages, seeds, options, with_progress);
    // Checked before rendering starts, so that no image is saved under a half-read document id.
    if (!args.done()) return Err("unreadable job arguments");
    // Stands in for the host's saver: the image bytes go over as a call, and the pass waits for
    // the host's result. It borrows `host`, so it must not outlive this handler.
    DocumentAssetSaver save = [&host](std::string_view id, std::string_view name, std::string_view bytes) {
      return host.call(kSaveAssetCall, wire::encode(id, name, bytes));
    };
    PdfImportProgressSink progress;
    // Without a listener on the host's side the sink stays empty and no progress events are sent.
    if (with_progress)
      progress = [&host](const PdfImportProgress& p) { host.emit(kProgressEvent, wire::encode(p)); };
    return wire::encode(
        render_figures_with_pdfium(pdf_path, document_id, page_texts, extra_pages, seeds, options, save, progress));
  });
}

}  // namespace worker

}  // namespace papyrel::pdf
