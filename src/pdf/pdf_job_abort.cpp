/*
 * Carries a stop request in two forms, an atomic flag and the engine cookie's abort field, and
 * keeps the current job's signal per thread.
 */
#include "pdf/pdf_job_abort.h"

#include <utility>

#include <mupdf/fitz.h>

namespace papyrel::pdf {

struct PdfJobAbort::Cookie {
  fz_cookie cookie{};
};

PdfJobAbort::PdfJobAbort() : cookie_(std::make_unique<Cookie>()) {}
PdfJobAbort::~PdfJobAbort() = default;

void PdfJobAbort::request() {
  std::lock_guard<std::mutex> lock(commit_mutex_);
  requested_.store(true, std::memory_order_release);
  // The engine polls this plain int from the job's thread while it works.
  __atomic_store_n(&cookie_->cookie.abort, 1, __ATOMIC_SEQ_CST);
}

bool PdfJobAbort::run_unless_requested(const std::function<void()>& commit) {
  // Held through the commit, so `commit` must not call request() on this object: the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(commit_mutex_);
  // Checked under the lock, or a request could land between check and commit.
  if (requested()) return false;
  commit();
  return true;
}

void* PdfJobAbort::engine_cookie() { return &cookie_->cookie; }

namespace {
thread_local std::shared_ptr<PdfJobAbort> t_current_abort;
}

std::shared_ptr<PdfJobAbort> current_pdf_job_abort() { return t_current_abort; }

ScopedPdfJobAbort::ScopedPdfJobAbort(std::shared_ptr<PdfJobAbort> abort)
    : previous_(std::exchange(t_current_abort, std::move(abort))) {}

// Scopes nest if they end in reverse order on the thread that opened them.
ScopedPdfJobAbort::~ScopedPdfJobAbort() { t_current_abort = std::move(previous_); }

}  // namespace papyrel::pdf
