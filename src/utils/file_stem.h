// The rules that turn a key (a document id, a library key) into a file-name stem that is safe in
// any folder.
//
// `sanitize_file_stem`: ASCII letters, digits and "-" stay, every other character (one Unicode
// character, whatever its length in bytes: "_", ".", blanks, separators, control and non-ASCII
// characters) becomes one "_". No trimming, no change of case, no length limit; pure ASCII. Keys
// that differ only in replaced characters ("a.b", "a b", "a_b") share its result.
//
// `unique_file_stem`: one key, one stem, which no other key reaches. A key made only of ASCII
// letters, digits and "-" (at most 180 bytes, not empty) is its own stem; any other key's stem is
// its sanitized form ("unknown" when empty, cut to 180 bytes), "_" and the first 16 hexadecimal
// digits of the key's SHA-256. A stem of the first kind never holds "_", one of the second always
// does, so the two kinds never meet.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::utils {

std::string sanitize_file_stem(std::string_view key);

std::string unique_file_stem(std::string_view key);

}  // namespace papyrel::utils
