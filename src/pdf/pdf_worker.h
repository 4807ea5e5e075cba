// Long PDF jobs run on a named worker thread of their own; the caller waits at most a fixed time
// limit and then abandons the worker. An abandoned worker is told to abort (its native-engine work
// stops at the next check), so it does not keep the process-wide engine lock for the rest of its
// job; whatever it returns later is dropped. Every job runs under a memory budget of its own
// (mupdf_context.h); an abandoned job frees what it holds when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "pdf/pdf_job_abort.h"
#include "utils/result.h"

namespace papyrel::pdf_import {

// Thread names of the program's PDF workers.
inline constexpr const char* kPdfTextExtractWorker = "pdf-text-extract";
inline constexpr const char* kPdfHybridTextExtractWorker = "pdf-hybrid-text-extract";
inline constexpr const char* kPdfCoverOcrWorker = "pdf-cover-ocr";
inline constexpr const char* kPdfInfoTitleWorker = "pdf-info-title";
inline constexpr const char* kPdfFigureExtractWorker = "pdf-figure-extract";
// Lays out the first page's text layer for its title block.
inline constexpr const char* kPdfTitleBlockWorker = "pdf-title-block";

struct PdfWorkerError {
  enum class Kind { TimedOut, Panicked, JobFailed, WorkerFailed };
  Kind kind = Kind::WorkerFailed;
  std::uint64_t seconds = 0;  // TimedOut: the limit in whole seconds, at least 1
  std::string message;        // the other kinds

  static PdfWorkerError timed_out(std::uint64_t seconds);
  static PdfWorkerError panicked(std::string message);
  static PdfWorkerError job_failed(std::string message);
  static PdfWorkerError worker_failed(std::string message);

  // "extract timeout ({}s)", the panic or job text unchanged, "extract spawn failed: {}".
  std::string to_string() const;
};

template <class T>
using PdfWorkerResult = tl::expected<T, PdfWorkerError>;

// The text of a caught exception: its what() for a standard exception or a string payload,
// "Unknown panic" for anything else.
std::string panic_payload_message(std::exception_ptr payload);

namespace detail {

// Starts a detached thread named `name` (cut to the 15 bytes Linux allows) that runs `body`.
// Returns the system's error text when the thread cannot be started.
std::optional<std::string> start_detached_worker(const std::string& name, std::function<void()> body);

std::uint64_t timeout_seconds(std::chrono::nanoseconds limit);

}  // namespace detail

// Runs `job` (a callable returning Result<T>, owning its inputs) on a new thread named `name` and
// waits at most `limit` for its outcome.
template <class T, class Job>
PdfWorkerResult<T> run_pdf_worker_with_timeout(const std::string& name, std::chrono::nanoseconds limit, Job job) {
  struct Panic {
    std::string message;
  };
  using Message = std::variant<T, std::string, Panic>;
  struct OutcomeSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Message> message;
    bool closed = false;
  };
  auto channel = std::make_shared<OutcomeSlot>();
  auto abort = std::make_shared<PdfJobAbort>();
  auto owned_job = std::make_shared<std::optional<Job>>(std::move(job));

  auto body = [channel, abort, owned_job]() {
    std::optional<Message> message;
    {
      ScopedPdfJobAbort scope(abort);
      try {
        Result<T> result = (**owned_job)();
        if (result) {
          message.emplace(std::in_place_index<0>, std::move(*result));
        } else {
          message.emplace(std::in_place_index<1>, std::move(result).error());
        }
      } catch (...) {
        message.emplace(std::in_place_index<2>, Panic{panic_payload_message(std::current_exception())});
      }
      owned_job->reset();
    }
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->message = std::move(message);
    channel->closed = true;
    channel->ready.notify_all();
  };
  if (auto spawn_error = detail::start_detached_worker(name, std::move(body))) {
    return tl::unexpected(PdfWorkerError::worker_failed(*spawn_error));
  }

  std::unique_lock<std::mutex> lock(channel->mutex);
  const bool arrived = channel->ready.wait_for(lock, limit, [&] { return channel->closed; });
  if (!arrived) {
    lock.unlock();
    abort->request();
    return tl::unexpected(PdfWorkerError::timed_out(detail::timeout_seconds(limit)));
  }
  if (!channel->message) {
    return tl::unexpected(PdfWorkerError::worker_failed("worker thread disconnected without result"));
  }
  Message message = std::move(*channel->message);
  channel->message.reset();
  if (message.index() == 0) return std::move(std::get<0>(message));
  if (message.index() == 1) return tl::unexpected(PdfWorkerError::job_failed(std::move(std::get<1>(message))));
  return tl::unexpected(PdfWorkerError::panicked(std::move(std::get<2>(message).message)));
}

template <class T, class Job>
PdfWorkerResult<T> run_pdf_worker_with_timeout(const std::string& name, std::chrono::seconds limit, Job job) {
  return run_pdf_worker_with_timeout<T>(name, std::chrono::nanoseconds(limit), std::move(job));
}

// "pdf-text-extract" running plain_text_pages on `path`.
PdfWorkerResult<std::vector<std::string>> plain_text_pages_with_timeout(const std::string& path,
                                                                         std::uint64_t limit_seconds);

// "pdf-info-title" reading the Info title; an unreadable file gives an absent title.
PdfWorkerResult<std::optional<std::string>> read_pdf_title_with_timeout(const std::string& path,
                                                                         std::uint64_t limit_seconds);

// "pdf-text-extract" running extract_text_by_pages on `path` (the import commands use 120 s).
PdfWorkerResult<std::vector<std::string>> extract_text_by_pages_with_timeout(const std::string& path,
                                                                              std::uint64_t limit_seconds);

// The time limit of the "pdf-hybrid-text-extract" worker for a document of `page_count` pages:
// 6 s per page, at least 120 s, at most 600 s; 120 s when the count is unknown.
std::uint64_t hybrid_extract_limit_seconds(std::optional<std::uint32_t> page_count);

// Counts the pages with the native engine (binding it for the count) and returns the limit above.
std::uint64_t hybrid_extract_limit_for_file(const std::string& path);

}  // namespace papyrel::pdf_import
