/*
 * Turns environment variables into on/off answers that gate the diagnostic output. Each log writer
 * asks its own switch before appending, but its message is already built by then, so a caller with
 * a costly message can test the switch first. The list formatters render names and counts as
 * bracketed text.
 */
#include "store/search/search_log.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "utils/app_log.h"
#include "utils/text.h"

namespace papyrel::store::search {

bool switch_value_on(std::string_view value) {
  std::string v = utils::ascii_lower(utils::trim(value));
  return v == "1" || v == "true" || v == "yes";
}

namespace {

bool read_switch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string_view raw(value);
  // Bytes that are not valid UTF-8 count as off, like an unset variable.
  return utils::is_valid_utf8(raw) && switch_value_on(raw);
}

}  // namespace

bool verbose_search_enabled() {
  static const bool on = read_switch("PAPYREL_VERBOSE_SEARCH");
  return on;
}

bool search_timing_enabled() {
  static const bool on = read_switch("PAPYREL_SEARCH_TIMING");
  return on;
}

bool multi_lib_diag_enabled() {
  static const bool on = read_switch("PAPYREL_MULTI_LIB_SEARCH_DIAG");
  return on;
}

// Defaults the opposite way from read_switch: unset, empty, malformed or unknown values leave the
// cache on. " OFF " trims and lowers to "off" and gives false.
bool candidate_cache_switch_value(const char* value) {
  if (value == nullptr) return true;
  std::string_view raw(value);
  if (!utils::is_valid_utf8(raw)) return true;
  std::string v = utils::ascii_lower(utils::trim(raw));
  return !(v == "0" || v == "false" || v == "off");
}

bool candidate_cache_enabled() { return candidate_cache_switch_value(std::getenv("PAPYREL_PER_LIBRARY_CANDIDATE_CACHE")); }

void search_verbose_log(std::string_view message) {
  if (verbose_search_enabled()) utils::append_app_log(message);
}

void search_timing_log(std::string_view message) {
  if (search_timing_enabled()) utils::append_app_log(message);
}

void multi_lib_diag_log(std::string_view message) {
  if (multi_lib_diag_enabled()) utils::append_app_log(message);
}

std::string format_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // dump() throws on invalid UTF-8, so the name is repaired first; it also escapes quotes inside
    // a name.
    out += nlohmann::json(utils::to_valid_utf8(names[i])).dump();
  }
  out += "]";
  return out;
}

std::string format_count_list(const std::vector<std::size_t>& counts) {
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(counts[i]);
  }
  out += "]";
  return out;
}

}  // namespace papyrel::store::search
