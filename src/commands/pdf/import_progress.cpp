#include "commands/pdf/import_progress.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace papyrel::commands::pdf {

nlohmann::ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest f32 text, read back as a double, prints with the same digits through the JSON
  // writer's shortest-double formatting; a plain widening would print 0.1f as 0.10000000149011612.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

void to_json(nlohmann::ordered_json& j, const ImportProgress& p) {
  j = nlohmann::ordered_json::object();
  j["stage"] = p.stage;
  j["message"] = p.message;
  j["progress"] = f32_json(p.progress);
  j["current"] = p.current ? nlohmann::ordered_json(*p.current) : nlohmann::ordered_json(nullptr);
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
}

void emit_import_progress(app::AppHandle& app, const ImportProgress& progress) {
  try {
    app.emit(kImportProgressEvent, nlohmann::ordered_json(progress));
  } catch (...) {
    // A progress event that cannot be delivered must never stop an import.
  }
}

}  // namespace papyrel::commands::pdf
