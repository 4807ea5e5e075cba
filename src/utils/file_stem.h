// The rule that turns a key (a document id, a library key) into a file-name stem that is safe in any
// folder: ASCII letters, digits and "-" stay, every other character (one Unicode character, whatever
// its length in bytes: "_", ".", blanks, separators, control and non-ASCII characters) becomes one
// "_". No trimming, no change of case, no length limit; the result is pure ASCII.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::utils {

std::string sanitize_file_stem(std::string_view key);

}  // namespace papyrel::utils
