// The one reading layer for JSON from outside the process (request lines, command arguments,
// replies of services, feedback attachments, the configuration and every stored file): no value is
// built deeper than kMaxJsonDepth objects and arrays, however deep its text, so that nothing that
// later walks the value (copying, writing, comparing) can run out of stack. Besides the bounded
// parse it holds the strict reading of documents whose records refuse repeated fields or a
// leading byte-order mark, which nlohmann's plain parse accepts silently (it keeps the last
// duplicate and skips a BOM). nlohmann's own parse is not used on outside text anywhere else.
//
// JsonCursor (json_cursor.h) reads records straight from text with the same kind of bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::utils {

// The deepest nesting of objects and arrays any JSON from outside may have.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct StrictJsonOptions {
  // Decides whether a key met a second time in one object is an error ("duplicate field `k`").
  // `key_depth` is 1 for the members of the top-level object, 2 one object further down, and so
  // on (an array in between counts as one level). Unset: every repeated key is an error.
  std::function<bool(int key_depth, std::string_view key)> reject_duplicate;
  // Nesting deeper than this many objects/arrays fails ("recursion limit exceeded").
  int max_depth = static_cast<int>(kMaxJsonDepth);
  // A UTF-8 byte-order mark before the value makes the text unparsable.
  bool reject_bom = true;
};

// Parses one JSON value followed only by white space. Errors are the reader's message (with line
// and column), "duplicate field `{key}`", or "recursion limit exceeded".
Result<nlohmann::json> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

struct BoundedJsonOptions {
  std::size_t max_depth = kMaxJsonDepth;
  std::size_t max_bytes = 0;  // 0: no memory limit
  // When set, receives the JSON pointer ("/args/config/feedback_api_url") of every member whose
  // key its object already held, at most kMaxDuplicatePaths of them; the value keeps the later
  // member, as without it.
  std::vector<std::string>* duplicates = nullptr;
  // A "\uD800" escape without its other half becomes U+FFFD instead of failing the parse.
  bool replace_lone_surrogates = false;
};
inline constexpr std::size_t kMaxDuplicatePaths = 64;

// Parses one JSON value followed only by white space, without exceptions escaping and without
// ever holding more than `max_depth` open objects/arrays: the parse stops at the first one past
// the limit. With `max_bytes` it also stops once the value would hold more memory than that
// (lists of tiny elements cost many times their text). Errors are the reader's message (a number
// too large for a double included), "nesting deeper than {max_depth} levels", "the value needs
// more than {max_bytes} bytes of memory" or "NUL byte at column {}".
Result<nlohmann::json> parse_json_bounded(std::string_view text, const BoundedJsonOptions& options);
Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                          std::size_t max_bytes = 0);
// The same into a value that keeps its members in the order of the text.
Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text,
                                                          const BoundedJsonOptions& options = {});

// Whether the first JSON value of the text ends inside it: its objects, arrays and strings close
// (what follows it, and whether its contents are valid, play no part). False for a text cut in the
// middle of its value, or holding only white space. One pass, no nesting limit: it only counts.
bool json_value_closes(std::string_view text);

// The text with every "\u" escape of a lone surrogate (a high one not followed by a low one, or a
// low one alone) inside a string replaced by "\uFFFD"; everything else as it is.
std::string replace_lone_surrogate_escapes(std::string_view text);

}  // namespace papyrel::utils
