// Substring presence test shared by the text rules of every area, so that no module keeps its own.
#pragma once

#include <string_view>

#include "utils/text.h"

namespace papyrel::utils {

// Whether `needle` occurs in `haystack`; an empty needle occurs in every text.
inline bool contains(std::string_view haystack, std::string_view needle) {
  return find_substring(haystack, needle) != std::string_view::npos;
}

}  // namespace papyrel::utils
