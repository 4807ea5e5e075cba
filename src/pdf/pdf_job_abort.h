// The abort signal of one PDF job. In a worker process the job's abort is requested once its time
// limit has passed (the host kills the worker then as well; the abort is what stops a worker the
// host could not end); the native engine then stops at its next check or inside the engine's own
// long loops, and the other loops over pages and objects stop at theirs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace papyrel::pdf {

class PdfJobAbort {
 public:
  PdfJobAbort();
  ~PdfJobAbort();
  PdfJobAbort(const PdfJobAbort&) = delete;
  PdfJobAbort& operator=(const PdfJobAbort&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Runs `commit` unless the abort was requested, and returns whether it ran. A request that comes
  // while a commit runs waits for it to end, so once request() has returned nothing more is
  // committed: a job's last, visible step (such as moving its output into place) never happens
  // after its caller moved on.
  bool run_unless_requested(const std::function<void()>& commit);

  // The engine's progress/abort record (an fz_cookie) that long engine calls poll.
  void* engine_cookie();

 private:
  std::atomic<bool> requested_{false};
  std::mutex commit_mutex_;
  struct Cookie;
  std::unique_ptr<Cookie> cookie_;
};

// The abort signal of the job running on this thread; null outside a PDF worker.
std::shared_ptr<PdfJobAbort> current_pdf_job_abort();

// Installs `abort` as this thread's job signal for the scope's lifetime.
class ScopedPdfJobAbort {
 public:
  explicit ScopedPdfJobAbort(std::shared_ptr<PdfJobAbort> abort);
  ~ScopedPdfJobAbort();
  ScopedPdfJobAbort(const ScopedPdfJobAbort&) = delete;
  ScopedPdfJobAbort& operator=(const ScopedPdfJobAbort&) = delete;

 private:
  std::shared_ptr<PdfJobAbort> previous_;
};

}  // namespace papyrel::pdf
