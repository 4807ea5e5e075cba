// The worker side of the PDF worker processes (pdf_worker.h is the host side): the jobs a worker
// knows, each registered under its kind by the module it belongs to, and the loop of the worker
// program, which reads one job at a time from its standard input, runs it and writes its outcome.
//
// A job runs on the worker's main thread under the job's memory budget and abort signal (the abort
// is requested once the job has used its time limit in processor time, in case the host could not
// end the worker), with the host's environment, working folder, resource and app-data folders of
// the moment the job was sent. The worker's heap may pass the budget by the program's fixed share
// only (its allocator refuses more), and its allocator and threads are set up once to take the
// same memory on every machine: a few arenas, small thread stacks. Before each job the worker's
// soft processor-time limit is moved to what it has used plus the job's limit and a margin, so a
// worker the host failed to kill still stops.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pdf/worker/wire.h"
#include "utils/result.h"

namespace papyrel::pdf::worker {

// What a running job can ask of its host.
class JobHost {
 public:
  virtual ~JobHost() = default;
  // Sends an event (the job's progress); nothing comes back.
  virtual void emit(std::string_view name, std::string_view payload) = 0;
  // Sends a call and waits for the host's answer.
  virtual Result<std::string> call(std::string_view name, std::string_view payload) = 0;
};

// A job: its arguments in, the bytes of its value (or its error) out.
using JobHandler = std::function<Result<std::string>(wire::Reader& args, JobHost& host)>;

// Registers a job kind; a later registration of the same kind replaces the earlier one.
void register_worker_job(std::string kind, JobHandler handler);

// Notes that an allocation was refused (the heap or address-space limit was met); the worker
// program's allocator calls it. Async-signal-safe.
void note_allocation_refused() noexcept;
// The memory error of the running job once the worker's allocator refused it memory (never outside
// a worker): "PDF page {n} needs more memory than allowed" for the page that was read alone when
// the first refusal came, else the document's. A job whose engines met a refusal has met the
// memory limits, whatever the engine made of it (a reader that gave up its page, a library that
// went on without an object): its text is refused rather than handed back with a page missing, the
// same way on every run.
std::optional<std::string> allocation_refusal_error();

// The heap the worker program's allocator lets the process hold, and what it holds now (bytes of
// live blocks as the allocator sized them). The limit is set before each job.
void set_heap_limit(std::size_t bytes) noexcept;
std::size_t heap_in_use() noexcept;
// Called by the worker program's allocator: whether `bytes` more fit under the limit (and, if so,
// counted), and the release of counted bytes.
bool heap_take(std::size_t bytes) noexcept;
void heap_give(std::size_t bytes) noexcept;
// Counts bytes already held (a block that came out a little larger than asked) without refusing.
void heap_force(std::size_t bytes) noexcept;

// Sends a line for the host's app log (a limit that ended part of the job's work). Outside a
// worker it goes to the app log directly.
void log_to_host(std::string_view line);

// Notes that the running job leaves work behind that cannot be stopped (a reader thread an engine
// gave up on): the worker ends after sending the job's outcome instead of taking another job.
void note_work_left_running() noexcept;

// The worker program's main: serves jobs until its input ends, then exits at once with status 0;
// returns 2 when the protocol breaks.
int run_worker_loop();

// The PDF module's own jobs (text, Info fields, page counts, cover OCR, the figure render pass).
void register_pdf_jobs();

}  // namespace papyrel::pdf::worker
