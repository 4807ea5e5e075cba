/*
 * Carries an import's progress records to the task registry and the user interface, and its log
 * lines to the application log. The registry is updated before the event goes out, so a listener
 * that queries the task finds this record or a newer one.
 */
#include "import/pdf/import_reporting.h"

#include <cstdio>

#include <fmt/format.h>

#include "utils/app_log.h"

namespace papyrel::import {

void ImportProgressEmitter::emit(std::string stage, std::string message, float progress,
                                 std::optional<std::uint64_t> current, std::optional<std::uint64_t> total) const {
  ImportProgress record{std::move(stage), std::move(message), progress, current, total};
  if (task_id && registry) registry->update_task_progress(*task_id, record);
  if (app) emit_import_progress(*app, record);
}

std::string ImportLog::format_line(std::chrono::steady_clock::duration elapsed, std::string_view message) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("[IMPORT {}ms] {}", ms, message);
}

void ImportLog::operator()(std::string_view message) const {
  utils::append_app_log(format_line(std::chrono::steady_clock::now() - start_, message));
  std::fflush(stderr);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

float parsing_base(std::size_t i, std::size_t n) {
  // n must not be zero. With i below n the result starts at 0.1 and stays below 0.4.
  return static_cast<float>(i) / static_cast<float>(n) * 0.3f + 0.1f;
}

float embedding_base(std::size_t i, std::size_t n) {
  return static_cast<float>(i) / static_cast<float>(n) * 0.55f + 0.35f;
}

}  // namespace papyrel::import
