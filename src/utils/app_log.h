// The one application log writer: echoes to standard error and appends
// "[%Y-%m-%d %H:%M:%S] message" to logs/app.log in the app data folder. Never fails its caller.
// Both writers mask credentials first (utils/secret_mask.h), so no line carries a key.
//
// Diagnostics may be kept off the terminal (`papyrel invoke` without --verbose): the host then
// points standard error at logs/app.log, every line of either writer reaches that file exactly
// once with its time, and nothing is echoed.
#pragma once

#include <string_view>

namespace papyrel::utils {

void append_app_log(std::string_view message);

// Standard error only (diagnostic lines that the design keeps out of app.log); when diagnostics
// are kept off the terminal, a timed line on standard error, which then is logs/app.log.
void log_stderr(std::string_view message);

// Whether diagnostics are echoed on standard error (the default) or only written to the log.
void set_diagnostics_echo(bool echo);

}  // namespace papyrel::utils
