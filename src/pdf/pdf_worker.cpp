#include "pdf/pdf_worker.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pdf/mupdf_context.h"
#include "pdf/pdf_document.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"

namespace papyrel::pdf_import {

PdfWorkerError PdfWorkerError::timed_out(std::uint64_t seconds) {
  PdfWorkerError e;
  e.kind = Kind::TimedOut;
  e.seconds = std::max<std::uint64_t>(seconds, 1);
  return e;
}

PdfWorkerError PdfWorkerError::panicked(std::string message) {
  PdfWorkerError e;
  e.kind = Kind::Panicked;
  e.message = std::move(message);
  return e;
}

PdfWorkerError PdfWorkerError::job_failed(std::string message) {
  PdfWorkerError e;
  e.kind = Kind::JobFailed;
  e.message = std::move(message);
  return e;
}

PdfWorkerError PdfWorkerError::worker_failed(std::string message) {
  PdfWorkerError e;
  e.kind = Kind::WorkerFailed;
  e.message = std::move(message);
  return e;
}

std::string PdfWorkerError::to_string() const {
  switch (kind) {
    case Kind::TimedOut:
      return fmt::format("extract timeout ({}s)", seconds);
    case Kind::Panicked:
    case Kind::JobFailed:
      return message;
    case Kind::WorkerFailed:
      return fmt::format("extract spawn failed: {}", message);
  }
  return message;
}

std::string panic_payload_message(std::exception_ptr payload) {
  if (!payload) return "Unknown panic";
  try {
    std::rethrow_exception(payload);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown panic";
  }
}

namespace detail {

std::optional<std::string> start_detached_worker(const std::string& name, std::function<void()> body) {
  // Linux allows 15 bytes of thread name; logs keep the full name.
  std::string short_name = name.substr(0, 15);
  try {
    std::thread worker([short_name = std::move(short_name), body = std::move(body)]() {
      pthread_setname_np(pthread_self(), short_name.c_str());
      // Each job has a memory budget of its own, shared by every engine context it makes.
      mupdf::ScopedMemoryBudget scope(
          std::make_shared<mupdf::MemoryBudget>(mupdf::configured_memory_budget_bytes()));
      body();
    });
    worker.detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::uint64_t timeout_seconds(std::chrono::nanoseconds limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return std::max<std::uint64_t>(secs > 0 ? static_cast<std::uint64_t>(secs) : 0, 1);
}

}  // namespace detail

PdfWorkerResult<std::vector<std::string>> plain_text_pages_with_timeout(const std::string& path,
                                                                         std::uint64_t limit_seconds) {
  return run_pdf_worker_with_timeout<std::vector<std::string>>(
      kPdfTextExtractWorker, std::chrono::seconds(limit_seconds), [path]() { return plain_text_pages(path); });
}

PdfWorkerResult<std::optional<std::string>> read_pdf_title_with_timeout(const std::string& path,
                                                                         std::uint64_t limit_seconds) {
  return run_pdf_worker_with_timeout<std::optional<std::string>>(
      kPdfInfoTitleWorker, std::chrono::seconds(limit_seconds),
      [path]() -> Result<std::optional<std::string>> { return read_pdf_info_fields(path).title; });
}

PdfWorkerResult<std::vector<std::string>> extract_text_by_pages_with_timeout(const std::string& path,
                                                                              std::uint64_t limit_seconds) {
  return run_pdf_worker_with_timeout<std::vector<std::string>>(
      kPdfTextExtractWorker, std::chrono::seconds(limit_seconds), [path]() { return extract_text_by_pages(path); });
}

std::uint64_t hybrid_extract_limit_seconds(std::optional<std::uint32_t> page_count) {
  if (!page_count) return 120;
  std::uint64_t t = 6ull * *page_count;
  if (t < 121) t = 120;
  return std::min<std::uint64_t>(t, 600);
}

std::uint64_t hybrid_extract_limit_for_file(const std::string& path) {
  std::optional<std::uint32_t> pages;
  {
    auto binding = bind_pdfium();
    if (binding) {
      if (auto count = pdfium_page_count(*binding, path)) pages = *count;
    }
  }
  return hybrid_extract_limit_seconds(pages);
}

}  // namespace papyrel::pdf_import
