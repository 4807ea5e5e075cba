// How an import run reports: "import-progress" events (also kept as the task's last progress) and
// import log lines that carry the milliseconds since the run began.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/app_handle.h"
#include "import/tasks/registry.h"
#include "import/pdf/import_progress.h"

namespace papyrel::import {

// The emitter context of one run: the handle, the run's task id and the registry.
struct ImportProgressEmitter {
  kernel::AppHandle* app = nullptr;
  std::optional<std::string> task_id;
  ImportTaskRegistry* registry = nullptr;

  // Stores the record as the task's last progress (with a task id), then sends the event.
  void emit(std::string stage, std::string message, float progress, std::optional<std::uint64_t> current,
            std::optional<std::uint64_t> total) const;
};

// The import log of one run: "[IMPORT {ms}ms] {message}" through the application log.
class ImportLog {
 public:
  ImportLog() : start_(std::chrono::steady_clock::now()) {}
  explicit ImportLog(std::chrono::steady_clock::time_point start) : start_(start) {}
  void operator()(std::string_view message) const;
  // "[IMPORT {}ms] {}" with whole milliseconds, truncated.
  static std::string format_line(std::chrono::steady_clock::duration elapsed, std::string_view message);

 private:
  std::chrono::steady_clock::time_point start_;
};

// A value written as a string literal: in double quotes, with double quotes, backslashes and
// control characters escaped by a backslash.
std::string quoted_text(std::string_view text);

// The progress bands of PDF i of n, computed in f32.
float parsing_base(std::size_t i, std::size_t n);
float embedding_base(std::size_t i, std::size_t n);

}  // namespace papyrel::import
