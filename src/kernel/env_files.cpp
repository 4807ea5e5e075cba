/*
 * Reads .env files into the process environment at start-up and reports whether two service keys
 * are set. The start-up search climbs from the working folder, then if needed from the
 * executable's folder, and feeds each file found to one line-by-line parser. The environment
 * itself is the shared state: a variable set by an earlier file or by the parent process is left
 * alone, so search order decides precedence. Since setenv is not safe beside concurrent readers of
 * the environment, the search belongs before other threads start, and the status lines make sense
 * only after it.
 */
#include "kernel/env_files.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::kernel {

namespace fs = std::filesystem;

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  // The cast matters: passing a negative char to std::isalnum is undefined, and bytes of UTF-8
  // text are negative where char is signed.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return !std::isdigit(static_cast<unsigned char>(name[0]));
}

// Parses one value: 'single quoted' (literal), "double quoted" (with \n, \", \\ escapes) or bare
// (up to an unquoted " #" comment, trimmed). Returns nullopt on a syntax error.
std::optional<std::string> parse_value(std::string_view v) {
  std::string value = utils::trim_start(v);
  if (value.empty()) return std::string();
  char q = value[0];
  if (q == '\'' || q == '"') {
    std::string out;
    std::size_t i = 1;
    for (; i < value.size(); ++i) {
      char c = value[i];
      if (c == q) break;
      // Only double quotes honour escapes. Skipping the escaped character keeps \" from closing
      // the value; an unknown escape such as \x yields just the x.
      if (q == '"' && c == '\\' && i + 1 < value.size()) {
        char n = value[++i];
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      } else {
        out.push_back(c);
      }
    }
    if (i >= value.size()) return std::nullopt;  // unterminated quote
    std::string rest = utils::trim(std::string_view(value).substr(i + 1));
    // Only a comment may follow the closing quote: "a" # note gives a, while "a" b is a syntax
    // error.
    if (!rest.empty() && rest[0] != '#') return std::nullopt;
    return out;
  }
  // The space is required, so a#b stays whole and a #b is cut to a.
  auto hash = value.find(" #");
  if (hash != std::string::npos) value = value.substr(0, hash);
  return utils::trim(value);
}

// Set with a value that is valid UTF-8 (an empty value counts).
bool is_present(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && utils::is_valid_utf8(v);
}

}  // namespace

bool load_env_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto text = utils::read_file(file);
  if (!text) return false;
  std::string_view content = *text;
  // A leading byte order mark would otherwise become part of the first line and end the file
  // there.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::size_t pos = 0;
  // The last line sets pos to size + 1, which ends the loop even when the file has no final
  // newline.
  while (pos <= content.size()) {
    auto nl = content.find('\n', pos);
    std::string_view raw = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    std::string line = utils::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = utils::trim(std::string_view(line).substr(7));
    auto eq = line.find('=');
    // Still true, because the file was read; the upward search in load_startup_env() therefore
    // stops at it.
    if (eq == std::string::npos) return true;  // syntax error ends this file
    std::string name = utils::trim(std::string_view(line).substr(0, eq));
    if (!valid_name(name)) return true;
    auto value = parse_value(std::string_view(line).substr(eq + 1));
    if (!value) return true;
    // Overwrite is 0, so a variable that is set but not valid UTF-8 also keeps its value.
    if (!is_present(name.c_str())) ::setenv(name.c_str(), value->c_str(), 0);
  }
  return true;
}

void load_env_files(const fs::path& folder) {
  load_env_file(folder / ".env");
  load_env_file(folder / "src" / ".env");
  load_env_file(folder / kShellProjectFolder / ".env");
}

namespace {

// Walks from `start` up to the root; stops once OPENALEX_API_KEY is present. True when found.
bool walk_up(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    load_env_files(dir);
    if (is_present("OPENALEX_API_KEY")) return true;
    auto parent = dir.parent_path();
    // The root is its own parent, and a relative path ends in an empty one; either ends the climb.
    if (parent == dir || parent.empty()) return false;
    dir = parent;
  }
}

}  // namespace

void load_startup_env(const std::optional<fs::path>& working_dir, const std::optional<fs::path>& executable_dir) {
  if (const char* skip = std::getenv(kSkipEnvFilesVariable); skip != nullptr && std::string_view(skip) == "1") return;
  if (working_dir) {
    fs::path dir = *working_dir;
    for (;;) {
      // Stops at the nearest readable .env, whatever it contains. Reading it again in the walk
      // below changes nothing, as its variables are already set.
      if (load_env_file(dir / ".env")) break;
      auto parent = dir.parent_path();
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  if (working_dir && walk_up(*working_dir)) return;
  if (executable_dir) walk_up(*executable_dir);
}

namespace {

// Stricter than the test that ends the walk: a key holding only spaces stops the search but is
// reported as not configured.
bool configured(const char* name) { return is_present(name) && !utils::is_blank(std::getenv(name)); }

}  // namespace

std::string openalex_status_line() {
  return fmt::format(
      "[OpenAlex] startup: OPENALEX_API_KEY {}",
      configured("OPENALEX_API_KEY")
          ? "configured \u2014 after each PDF merge into info.json, OpenAlex runs for that entry (stderr: [OpenAlex] "
            "\u2026); journal LLM ranking once per batch end"
          : "not configured \u2014 cited_by_count is not filled from OpenAlex at import time");
}

std::string pubmed_status_line() {
  return fmt::format("[PubMed] startup: NCBI_API_KEY {}",
                     configured("NCBI_API_KEY")
                         ? "configured \u2014 E-utilities ~10 req/s (PMID / MeSH / biomedical search)"
                         : "not configured \u2014 E-utilities stay free at ~3 req/s");
}

}  // namespace papyrel::kernel
