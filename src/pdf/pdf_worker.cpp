/*
 * Builds the errors a PDF job can end with, turns them and caught exceptions into text, and works
 * out the time limit for hybrid extraction. Each factory fills only the fields its kind uses, and
 * to_string picks its wording by kind, so errors should be made through the factories.
 */
#include "pdf/pdf_worker.h"

#include <algorithm>

#include <fmt/format.h>

namespace papyrel::pdf {

PdfWorkerError PdfWorkerError::timed_out(std::uint64_t seconds) {
  PdfWorkerError e;
  e.kind = Kind::TimedOut;
  // A limit below one second arrives as 0 and is reported as 1.
  e.seconds = std::max<std::uint64_t>(seconds, 1);
  return e;
}

PdfWorkerError PdfWorkerError::panicked(std::string message) {
  PdfWorkerError e;
  e.kind = Kind::Panicked;
  e.message = std::move(message);
  return e;
}

PdfWorkerError PdfWorkerError::job_failed(std::string message, ErrorCode code) {
  PdfWorkerError e;
  e.kind = Kind::JobFailed;
  e.message = std::move(message);
  e.code = code;
  return e;
}

PdfWorkerError PdfWorkerError::worker_failed(std::string message) {
  PdfWorkerError e;
  e.kind = Kind::WorkerFailed;
  e.message = std::move(message);
  return e;
}

PdfWorkerError PdfWorkerError::crashed(std::string message) {
  PdfWorkerError e;
  e.kind = Kind::Crashed;
  e.message = std::move(message);
  return e;
}

PdfWorkerError PdfWorkerError::cancelled() {
  PdfWorkerError e;
  e.kind = Kind::Cancelled;
  e.message = "cancelled";
  e.code = ErrorCode::cancelled;
  return e;
}

std::string PdfWorkerError::to_string() const {
  switch (kind) {
    case Kind::TimedOut:
      return fmt::format("extract timeout ({}s)", seconds);
    case Kind::Panicked:
    case Kind::JobFailed:
    case Kind::Crashed:
    case Kind::Cancelled:
      return message;
    case Kind::WorkerFailed:
      return fmt::format("extract spawn failed: {}", message);
  }
  return message;
}

std::string panic_payload_message(std::exception_ptr payload) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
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

std::uint64_t hybrid_extract_limit_seconds(std::optional<std::uint32_t> page_count) {
  if (!page_count) return 120;
  // 6ull makes the product 64-bit, so a huge page count cannot wrap. 10 pages give 60, raised to
  // 120; 50 give 300; 200 give 1200, cut to 600.
  std::uint64_t t = 6ull * *page_count;
  if (t < 121) t = 120;
  return std::min<std::uint64_t>(t, 600);
}

}  // namespace papyrel::pdf
