#include "import/pdf/import_progress.h"

#include "utils/f32_json.h"

namespace papyrel::import {

void to_json(nlohmann::ordered_json& j, const ImportProgress& p) {
  j = nlohmann::ordered_json::object();
  j["stage"] = p.stage;
  j["message"] = p.message;
  j["progress"] = utils::f32_json(p.progress);
  j["current"] = p.current ? nlohmann::ordered_json(*p.current) : nlohmann::ordered_json(nullptr);
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
}

void emit_import_progress(kernel::AppHandle& app, const ImportProgress& progress) {
  try {
    app.emit(kImportProgressEvent, nlohmann::ordered_json(progress));
  } catch (...) {
    // A progress event that cannot be delivered must never stop an import.
  }
}

}  // namespace papyrel::import
