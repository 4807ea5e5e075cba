// The one application log writer: echoes to standard error and appends
// "[%Y-%m-%d %H:%M:%S] message" to logs/app.log in the app data folder. Never fails its caller.
// Both writers mask credentials first (utils/secret_mask.h), so no line carries a key.
#pragma once

#include <string_view>

namespace papyrel::utils {

void append_app_log(std::string_view message);

// Standard error only (diagnostic lines that the design keeps out of app.log).
void log_stderr(std::string_view message);

}  // namespace papyrel::utils
