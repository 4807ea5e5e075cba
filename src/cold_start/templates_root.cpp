/*
 * Finds the templates folder by probing candidate paths in a fixed order, and formats paths and
 * lists for messages. current_templates_search reads the process state into a plain value, and
 * find_templates_root works from that value, so the search can be run on other inputs. Its stages
 * share one Search, which collects each candidate tried and keeps the first path that exists; a
 * stage that returns true ends the search. If no stage succeeds, the collected list becomes the
 * log line and the error.
 */
#include "cold_start/templates_root.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::cold_start {

namespace fs = std::filesystem;

namespace {

// The parent folder, none for a root ("/") or an empty path; a trailing separator is ignored.
std::optional<fs::path> parent_of(fs::path path) {
  // "/a/b/" has an empty last component, so it is first cut to "/a/b" and then yields "/a". A
  // one-part relative path such as "a" yields an empty path, not none, and joining to that gives a
  // path relative to the working folder.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// found is set exactly when a probe returns true; find_templates_root relies on this when it
// dereferences found without a check.
struct Search {
  std::vector<std::string> tried;
  std::optional<fs::path> found;

  // Records the candidate and reports whether it exists (then the search is over).
  bool probe(std::string_view label, const fs::path& path, std::string_view found_label) {
    // Recorded before the test, so the list also holds candidates that do not exist.
    tried.push_back(fmt::format("{}: {}", label, path_display(path)));
    if (!utils::path_exists(path)) return false;
    utils::log_stderr(fmt::format("[cold_start] get_templates_root_path found: {} ({})", path_display(path), found_label));
    found = path;
    return true;
  }
  bool probe(std::string_view label, const fs::path& path) { return probe(label, path, label); }
  void unavailable(std::string_view label) { tried.push_back(fmt::format("{}: <unavailable>", label)); }
};

bool probe_resource_candidates(Search& s, const fs::path& resource_dir) {
  if (s.probe("resource_dir/templates", resource_dir / "templates") ||
      s.probe("resource_dir/resources/templates", resource_dir / "resources/templates"))
    return true;
  if (auto parent = parent_of(resource_dir)) {
    if (s.probe("resource_dir.parent/templates", *parent / "templates") ||
        s.probe("resource_dir.parent/resources/templates", *parent / "resources/templates"))
      return true;
    // For the folder "/a" the parent is "/" and there is no grandparent, so two entries are marked
    // unavailable. Whichever branch runs, a failed pass over the resource folder adds eight
    // entries to the tried list.
    if (auto grandparent = parent_of(*parent)) {
      if (s.probe("resource_dir.parent.parent/templates", *grandparent / "templates") ||
          s.probe("resource_dir.parent.parent/resources/templates", *grandparent / "resources/templates"))
        return true;
    } else {
      s.unavailable("resource_dir.parent.parent/templates");
      s.unavailable("resource_dir.parent.parent/resources/templates");
    }
  } else {
    s.unavailable("resource_dir.parent/templates");
    s.unavailable("resource_dir.parent/resources/templates");
    s.unavailable("resource_dir.parent.parent/templates");
    s.unavailable("resource_dir.parent.parent/resources/templates");
  }
  // The host resolves a relative resource path by joining it to the resource folder, so these
  // name the same paths as the first two; they stay in the order for the tried list.
  return s.probe("resolve(Resource)/templates", resource_dir / "templates", "resolve/templates") ||
         s.probe("resolve(Resource)/resources/templates", resource_dir / "resources/templates",
                 "resolve/resources/templates");
}

bool probe_working_dir_candidates(Search& s, const fs::path& cwd) {
  const std::string shell = kernel::kShellProjectFolder;
  std::vector<std::pair<std::string, fs::path>> candidates = {
      {"current_dir/templates", cwd / "templates"},
      {fmt::format("current_dir/{}/templates", shell), cwd / shell / "templates"},
  };
  // Without a parent the two extra candidates are left out, not listed as unavailable as in the
  // resource stage.
  if (auto parent = parent_of(cwd)) {
    candidates.emplace_back("current_dir.parent/templates", *parent / "templates");
    candidates.emplace_back(fmt::format("current_dir.parent/{}/templates", shell), *parent / shell / "templates");
  }
  for (const auto& [label, path] : candidates)
    if (s.probe(label, path)) return true;
  return false;
}

}  // namespace

std::string path_display(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

std::string debug_some(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({})", debug_quoted(*name)) : std::string("None");
}

TemplatesSearch current_templates_search() {
  TemplatesSearch search;
  search.resource_dir = kernel::get_resource_dir();
  // A value that is not UTF-8 is treated as unset. The text is copied into a string because the
  // pointer from getenv may not survive a later change of the environment.
  if (const char* value = std::getenv("PAPYREL_TEMPLATES_ROOT"); value && utils::is_valid_utf8(value))
    search.env_root = value;
  std::error_code ec;
  // The error_code overload does not throw; if the working folder cannot be determined, the field
  // stays empty and that stage is skipped.
  if (auto cwd = fs::current_path(ec); !ec) search.working_dir = cwd;
  return search;
}

Result<fs::path> find_templates_root(const TemplatesSearch& search) {
  Search s;
  // A stage whose input is absent is skipped and adds nothing to the tried list, so with no inputs
  // at all the message names no candidate.
  if (search.resource_dir && probe_resource_candidates(s, *search.resource_dir)) return *s.found;
  if (search.env_root && s.probe("PAPYREL_TEMPLATES_ROOT", fs::path(*search.env_root))) return *s.found;
  if (search.working_dir && probe_working_dir_candidates(s, *search.working_dir)) return *s.found;

  utils::append_app_log(fmt::format("[cold_start] get_templates_root_path failed. Tried: {}", debug_list(s.tried)));
  std::string joined;
  for (std::size_t i = 0; i < s.tried.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += s.tried[i];
  }
  return Errf("templates not found. Tried: {}", joined);
}

// Nothing is cached: each call reads the environment and probes the disk again.
Result<fs::path> get_templates_root_path() { return find_templates_root(current_templates_search()); }

}  // namespace papyrel::cold_start
