// Long PDF jobs run in worker processes, not in the host: a hostile or broken PDF can make the
// engines (and the decoders below them, which allocate where no budget of ours counts) run without
// end or take the machine's memory, and a thread cannot be stopped from outside. A small pool of
// long-lived workers (the program `papyrel-pdf-worker`) takes the jobs one at a time, speaking a
// private protocol over pipes (pdf/worker/frames.h).
//
// Every limit counts work, never the machine: a job's memory is its budget
// (`PAPYREL_PDF_MEMORY_BUDGET_MB`) plus a fixed room for the program, whatever the number of cores
// (the worker's allocator refuses what passes it, its address space and resident memory are bounded
// by the same sum); a job's time limit is processor time its worker used, so a busy machine gives
// the same answers as an idle one, only later; and all jobs together hold at most a total of
// memory (`PAPYREL_PDF_MEMORY_TOTAL_MB`, four budgets by default): a job waits for room before it
// starts. A wall-clock backstop, several times the limit, still ends a worker that is blocked.
// At a limit, when the caller's job is cancelled, or once stop_all_pdf_jobs was called, the worker
// is killed (SIGKILL) and reaped before the caller hears of it, and a line in the app log says which
// limit ended which job. A worker is checked before it is given a job; one that died or was stopped
// while it waited is replaced, and a job whose worker died before it began goes to a fresh one.
//
// What the worker gives back: the job's value, its error text (a worker whose memory ran out gives
// "PDF needs more memory than allowed" unless the job named the page), the text of an exception it
// threw, or, when it died without an answer, an error naming the PDF. The host never holds the
// engines' memory and never dies with a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pdf/worker/wire.h"
#include "utils/result.h"

namespace papyrel::pdf {

// Names of the program's PDF workers (the worker process takes the name for its job).
inline constexpr const char* kPdfTextExtractWorker = "pdf-text-extract";
inline constexpr const char* kPdfHybridTextExtractWorker = "pdf-hybrid-text-extract";
inline constexpr const char* kPdfCoverOcrWorker = "pdf-cover-ocr";
inline constexpr const char* kPdfInfoTitleWorker = "pdf-info-title";
inline constexpr const char* kPdfFigureExtractWorker = "pdf-figure-extract";
// Lays out the first page's text layer for its title block.
inline constexpr const char* kPdfTitleBlockWorker = "pdf-title-block";

struct PdfWorkerError {
  enum class Kind { TimedOut, Panicked, JobFailed, WorkerFailed, Crashed, Cancelled };
  Kind kind = Kind::WorkerFailed;
  std::uint64_t seconds = 0;  // TimedOut: the limit in whole seconds, at least 1
  std::string message;        // the other kinds
  ErrorCode code = ErrorCode::unknown;  // JobFailed: the job's own code

  static PdfWorkerError timed_out(std::uint64_t seconds);
  static PdfWorkerError panicked(std::string message);
  static PdfWorkerError job_failed(std::string message, ErrorCode code = ErrorCode::unknown);
  static PdfWorkerError worker_failed(std::string message);
  // `message` names the PDF and how the worker ended.
  static PdfWorkerError crashed(std::string message);
  static PdfWorkerError cancelled();

  // "extract timeout ({}s)", the panic or job text unchanged, "extract spawn failed: {}", the crash
  // text, "cancelled".
  std::string to_string() const;
};

template <class T>
using PdfWorkerResult = tl::expected<T, PdfWorkerError>;

// The text of a caught exception: its what() for a standard exception or a string payload,
// "Unknown panic" for anything else.
std::string panic_payload_message(std::exception_ptr payload);

// ---- running a job in a worker ---------------------------------------------------------------

// One job: the kind the worker knows it by (pdf/pdf_jobs.cpp), the worker's name, the time
// limit, the arguments in their byte form, and the PDF it reads (named when the worker crashes).
struct PdfJob {
  std::string kind;
  std::string name;
  std::chrono::nanoseconds limit{0};
  std::string args;
  std::string pdf_path;
};

// What the host does for a job while it runs: the job's events (its progress) and its calls, which
// the job waits for (storing a file the host owns). Both may be empty.
struct PdfJobHooks {
  std::function<void(std::string_view name, std::string_view payload)> on_event;
  std::function<Result<std::string>(std::string_view name, std::string_view payload)> on_call;
};

// Runs the job in a worker and returns the bytes of its value.
PdfWorkerResult<std::string> run_pdf_job(const PdfJob& job, const PdfJobHooks& hooks = {});

// The same, with the value read back as a T.
template <class T>
PdfWorkerResult<T> run_pdf_job_as(const PdfJob& job, const PdfJobHooks& hooks = {}) {
  auto bytes = run_pdf_job(job, hooks);
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  auto value = wire::decode<T>(*bytes);
  if (!value) return tl::unexpected(PdfWorkerError::worker_failed("the PDF worker's answer could not be read"));
  return std::move(*value);
}

// While one lives, the PDF jobs that this thread runs are killed as soon as `stop` says yes (the
// import they belong to was cancelled); they end with the Cancelled error.
class ScopedPdfJobCancel {
 public:
  explicit ScopedPdfJobCancel(std::function<bool()> stop);
  ~ScopedPdfJobCancel();
  ScopedPdfJobCancel(const ScopedPdfJobCancel&) = delete;
  ScopedPdfJobCancel& operator=(const ScopedPdfJobCancel&) = delete;

 private:
  std::function<bool()> previous_;
};

// The worker program: the path in PAPYREL_PDF_WORKER when it is set, else `papyrel-pdf-worker`
// beside this program.
inline constexpr const char* kPdfWorkerProgramVariable = "PAPYREL_PDF_WORKER";
inline constexpr const char* kPdfWorkerProgramName = "papyrel-pdf-worker";
std::filesystem::path pdf_worker_program();

// What a worker may hold beyond its job's memory budget, the same on every machine: its heap (the
// allocator refuses more) may pass the budget by the program's own share (recognition sessions,
// rendered pages, answers), its resident memory by that and its code, and its address space by
// that and the room its libraries, thread stacks and allocator arenas reserve without using.
inline constexpr std::uint64_t kWorkerHeapBeyondBudget = std::uint64_t{160} << 20;
inline constexpr std::uint64_t kWorkerResidentBeyondBudget = std::uint64_t{224} << 20;
std::uint64_t worker_address_space_beyond_budget();

// The memory all PDF workers together may hold: PAPYREL_PDF_MEMORY_TOTAL_MB when it holds a
// positive whole number of MiB, else four times the per-job budget. A running job's worker holds
// its budget and the resident room beyond it (the host kills it past that), a waiting worker 128
// MiB at most; a job takes its worker's share before the worker starts it, letting waiting workers
// go and then waiting until that much is free.
inline constexpr const char* kPdfMemoryTotalVariable = "PAPYREL_PDF_MEMORY_TOTAL_MB";
std::uint64_t configured_pdf_memory_total_bytes();

// The budget a job runs with: PAPYREL_PDF_MEMORY_BUDGET_MB, cut to the total less a worker's room
// when both do not fit in it (never below kSmallestJobBudget: a total that small holds no worker,
// and one job then runs at a time).
inline constexpr std::uint64_t kSmallestJobBudget = std::uint64_t{16} << 20;
std::uint64_t pdf_job_budget_bytes();

// A job's wall-clock backstop: this many times its time limit (its processor time), at least a
// minute. Only a worker that is blocked (or starved far beyond a busy machine) reaches it.
inline constexpr int kWallBackstopFactor = 8;
std::chrono::nanoseconds wall_backstop(std::chrono::nanoseconds limit);

// Ends every running PDF job (its worker killed, the job answered Cancelled) and refuses new ones
// from then on: the host calls it at the end of its input, before it waits for its calls to end.
void stop_all_pdf_jobs();
bool pdf_jobs_stopped();

// The process ids of the workers alive now (waiting for a job or running one).
std::vector<int> live_pdf_worker_pids();
// Ends the workers that wait for a job (they exit once their input closes) and reaps them.
void end_idle_pdf_workers();

// ---- the program's PDF jobs ------------------------------------------------------------------

// "pdf-text-extract" running plain_text_pages on `path`.
PdfWorkerResult<std::vector<std::string>> plain_text_pages_with_timeout(const std::string& path,
                                                                         std::uint64_t limit_seconds);

// "pdf-text-extract" running extract_text_by_pages on `path` (the import commands use 120 s).
PdfWorkerResult<std::vector<std::string>> extract_text_by_pages_with_timeout(const std::string& path,
                                                                              std::uint64_t limit_seconds);

// The time limit of the "pdf-hybrid-text-extract" worker for a document of `page_count` pages:
// 6 s per page, at least 120 s, at most 600 s; 120 s when the count is unknown.
std::uint64_t hybrid_extract_limit_seconds(std::optional<std::uint32_t> page_count);

// Counts the pages with the native engine (in a worker) and returns the limit above.
std::uint64_t hybrid_extract_limit_for_file(const std::string& path);

}  // namespace papyrel::pdf
