// Hands a URL or a file to the desktop's default handler: `xdg-open`, found on PATH at call time,
// started detached so that whatever it opens outlives the call.
//
// The opener is watched for a short while: one that ends at once with a failure is an error (no
// handler for the type, a file it cannot open), one that ends well or is still running has taken
// the request (some desktops open the file in the foreground and return only when it is closed).
// Errors: "Failed to start xdg-open: {reason}" (not on PATH, ...), "xdg-open failed: exit status
// {n} ({what xdg-open means by it})", "xdg-open failed: killed by signal {n}".
#pragma once

#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

// The target must not begin with "-" (xdg-open would read it as an option); callers pass URLs and
// absolute paths.
Status open_with_desktop_handler(std::string_view target);

}  // namespace papyrel::utils
