// The progress record of an import: payload of the "import-progress" event, last progress of an
// import task and the `progress` member of a task status answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/app_handle.h"

namespace papyrel::import {

struct ImportProgress {
  std::string stage;    // "scanning", "parsing", "embedding", "storing", "complete" ("pending" in a new task)
  std::string message;  // a line for the user interface
  float progress = 0.0f;
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
};

// All five keys always written; absent counts as null; `progress` as the shortest decimal that
// reads back as the same f32, null when not finite.
void to_json(nlohmann::ordered_json& j, const ImportProgress& p);

inline constexpr const char* kImportProgressEvent = "import-progress";

// Sends "import-progress" with the record to the user interface; delivery failures are dropped.
void emit_import_progress(kernel::AppHandle& app, const ImportProgress& progress);

}  // namespace papyrel::import
