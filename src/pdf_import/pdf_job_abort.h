// The abort signal of one PDF job. A worker whose caller stopped waiting (time-out) requests the
// abort; the native engine then stops at its next check or inside the engine's own long loops, so
// that an abandoned job releases the process-wide engine lock soon instead of holding it to its
// natural end.
#pragma once

#include <atomic>
#include <memory>

namespace papyrel::pdf_import {

class PdfJobAbort {
 public:
  PdfJobAbort();
  ~PdfJobAbort();
  PdfJobAbort(const PdfJobAbort&) = delete;
  PdfJobAbort& operator=(const PdfJobAbort&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // The engine's progress/abort record (an fz_cookie) that long engine calls poll.
  void* engine_cookie();

 private:
  std::atomic<bool> requested_{false};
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

}  // namespace papyrel::pdf_import
