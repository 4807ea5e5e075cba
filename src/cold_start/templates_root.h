// The templates root: the folder of first-run data among the program's resources. One level deep
// it holds the template libraries ("template-*" folders), `documents` (the demo document and its
// pictures), `writing_search_cache` (prepared recommended search caches), `library_metadata`
// (prepared library metadata files) and `assets` (more demo pictures).
//
// The search tries, in order: the resource folder, its parent and grandparent (each with
// `templates` and `resources/templates`), the resource folder again as the host resolves paths
// against it, PAPYREL_TEMPLATES_ROOT (a fallback, never an override), then the working folder and
// its parent (with `templates` and `papyrel-shell/templates`). The first path that exists wins;
// when none does, every candidate tried is named in the error.
//
// Every line is printed to standard error; the failure line also goes to the app log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::cold_start {

// What the search depends on, gathered from the process by current_templates_search().
struct TemplatesSearch {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::string> env_root;  // PAPYREL_TEMPLATES_ROOT when set and valid UTF-8, untrimmed
  std::optional<std::filesystem::path> working_dir;
};
TemplatesSearch current_templates_search();

// The root, or "templates not found. Tried: {entries joined with "; "}".
Result<std::filesystem::path> find_templates_root(const TemplatesSearch& search);
Result<std::filesystem::path> get_templates_root_path();

// Diagnostic forms: "text" with backslashes and quotation marks escaped; ["a", "b"]; Some("x") / None.
std::string debug_quoted(std::string_view text);
std::string debug_list(const std::vector<std::string>& items);
std::string debug_some(const std::optional<std::string>& name);

// A path as text, any part that is not UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace papyrel::cold_start
