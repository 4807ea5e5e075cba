// Strict reading of JSON documents whose records refuse repeated fields, a leading byte-order
// mark or very deep nesting, which nlohmann's plain parse accepts silently (it keeps the last
// duplicate and skips a BOM); and a bounded parse for text from outside the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::utils {

struct StrictJsonOptions {
  // Decides whether a key met a second time in one object is an error ("duplicate field `k`").
  // `key_depth` is 1 for the members of the top-level object, 2 one object further down, and so
  // on (an array in between counts as one level). Unset: every repeated key is an error.
  std::function<bool(int key_depth, std::string_view key)> reject_duplicate;
  // Nesting deeper than this many objects/arrays fails; 0 means no limit.
  int max_depth = 0;
  // A UTF-8 byte-order mark before the value makes the text unparsable.
  bool reject_bom = true;
};

// Parses one JSON value followed only by white space. Errors are the reader's message (with line
// and column), "duplicate field `{key}`", or "recursion limit exceeded".
Result<nlohmann::json> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

// Parses one JSON value followed only by white space, without exceptions escaping and without
// ever holding more than `max_depth` open objects/arrays: the parse stops at the first one past
// the limit. With `max_bytes` (0: none) it also stops once the value would hold more memory than
// that (lists of tiny elements cost many times their text). Errors are the reader's message (a
// number too large for a double included), "nesting deeper than {max_depth} levels", "the value
// needs more than {max_bytes} bytes of memory" or "NUL byte at column {}".
Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth, std::size_t max_bytes = 0);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool is_valid_utf8(std::string_view bytes);

}  // namespace papyrel::utils
