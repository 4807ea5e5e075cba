// The titles and abstracts of all papers of a library in one call, from its `info.json` or the
// older per-library abstracts file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::library {

struct LibraryAbstract {
  std::string title;                    // "" when the entry has none
  std::optional<std::string> abstract;  // null when absent
};

void to_json(nlohmann::ordered_json& j, const LibraryAbstract& a);

// Entries with neither a title nor an abstract text are left out; the order is not defined.
// Errors: "Read abstracts: {}", "Parse abstracts JSON: {}".
Result<std::vector<LibraryAbstract>> get_library_abstracts(const std::string& library_name);

}  // namespace papyrel::library
