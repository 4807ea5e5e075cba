// The worker side of the PDF worker processes (pdf_worker.h is the host side): the jobs a worker
// knows, each registered under its kind by the module it belongs to, and the loop of the worker
// program, which reads one job at a time from its standard input, runs it and writes its outcome.
//
// A job runs on the worker's main thread under the job's memory budget and abort signal (the abort
// is requested once the job's time limit has passed, in case the host could not end the worker),
// with the host's environment, working folder, resource and app-data folders of the moment the job
// was sent. Before each job the worker's soft processor-time limit is moved to what it has used plus
// the job's allowance (its time limit on every core), so a worker the host failed to kill still
// stops.
#pragma once

#include <functional>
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

// Notes that an allocation was refused (the address-space limit was met); the worker program's
// allocator calls it. Async-signal-safe.
void note_allocation_refused() noexcept;

// The worker program's main: serves jobs until its input ends, then exits at once with status 0;
// returns 2 when the protocol breaks.
int run_worker_loop();

// The PDF module's own jobs (text, Info fields, page counts, cover OCR, the figure render pass).
void register_pdf_jobs();

}  // namespace papyrel::pdf::worker
