// Masks credentials in text that is about to be logged: the value of an Authorization header, of
// an `api_key`/`key`/`token` query parameter, and of an "api_key", "key", "token" or
// "authorization" member of a JSON body (also when that JSON sits escaped inside a string).
// Everything else is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::commands::llm {

inline constexpr std::string_view kMaskedSecret = "***";

std::string mask_secrets(std::string_view text);

// append_app_log of the line with its secrets masked: every "[llm-http]" line goes through here.
void append_llm_log(std::string_view line);

}  // namespace papyrel::commands::llm
