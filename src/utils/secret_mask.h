// The one masking layer for credentials: every log line (app.log and standard error), every error
// text that a command answers, and what get_feedback_logs hands out pass through `mask_secrets`.
//
// Masked, each replaced by "***":
// - known secret values wherever they stand: the service keys of the environment
//   (OPENALEX_API_KEY, NCBI_API_KEY, read at every call) and every value handed to
//   `remember_secret` (credentials found in a language-model or feedback URL), also in the forms
//   a server echoes them in: percent-encoded, JSON-escaped ("\/", "\u002f") and HTML-escaped
//   ("&#47;", "&#x2F;", "&sol;"), each form anywhere in a text and mixed within one value;
// - the user info of any URL ("scheme://user:password@host" keeps only "scheme://***@host");
// - the values of parameters named api_key, apikey, key, token, access_token, auth, x-api-key,
//   api-key or authorization (any letter case) in queries and form bodies (a value running on
//   through "\/" and HTML character references), and of JSON members of those names (also inside
//   JSON escaped within a string, and HTML-escaped JSON);
// - the values of the headers Authorization, Proxy-Authorization, X-Api-Key, Api-Key,
//   X-Auth-Token, Cookie and Set-Cookie (an auth scheme word such as "Bearer" is kept).
//
// A text must be masked whole before it is cut: a cut inside a key leaves a prefix that neither
// the key's value nor its parameter name matches any more. `mask_then_truncate` does both in the
// right order.
//
// Secret values shorter than four characters are not masked by value (they would garble ordinary
// text); their names still mask them. All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::utils {

inline constexpr std::string_view kMaskedSecret = "***";

std::string mask_secrets(std::string_view text);

// The first `max_chars` characters of the masked text.
std::string mask_then_truncate(std::string_view text, std::size_t max_chars);

// Masks `value` by value in every later call, for the rest of the process.
void remember_secret(std::string_view value);

// The credentials a URL carries: its password, or its user name when it has no password (as written
// and percent-decoded), the Base64 of "user:password" that Basic authentication sends, and the
// values of its key-like query parameters. Nothing for a text that holds none. A URL that does not
// parse (a password holding a raw "/", "?" or "#", which HTTP libraries refuse) has its user info
// taken up to its last "@".
std::vector<std::string> secrets_in_url(std::string_view url);

// remember_secret of each of secrets_in_url(url).
void remember_url_secrets(std::string_view url);

}  // namespace papyrel::utils
