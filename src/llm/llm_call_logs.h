// Language-model call logs: the user interface hands over one text per call with the logical
// call site that made it, and each text is appended as one entry to
// <app data>/llm_calls/<call site folder>/<local date>.json. Files are only appended to.
// Credentials in a payload (Authorization values, api_key/key/token parameters and members) are
// masked before it is written.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::llm {

// Keeps ASCII letters and digits of the call site; every other character (one per code point)
// becomes "_". No trimming, no change of case.
std::string sanitize_call_site(std::string_view call_site);

// Appends the payload (credentials masked, trailing white space removed) and one line feed;
// answers the file's path.
Result<std::string> write_llm_call_log(std::string call_site, std::string payload);

}  // namespace papyrel::llm
