// The one-time setup step run before the first command is served.
#pragma once

#include <filesystem>
#include <optional>

#include "utils/result.h"

namespace papyrel::host {

struct SetupOptions {
  std::filesystem::path app_data_dir;
  std::optional<std::filesystem::path> resource_dir;  // none when it cannot be determined
};

// Prepares folders, the library manager and the background warm-ups. An error ends start-up.
Status setup_app(const SetupOptions& options);

}  // namespace papyrel::host
