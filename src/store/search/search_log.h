// Diagnostic switches and log writers of search.
//
// PAPYREL_VERBOSE_SEARCH, PAPYREL_SEARCH_TIMING and PAPYREL_MULTI_LIB_SEARCH_DIAG are read once, on
// first use, and kept for the life of the process; each is on when its trimmed value is "1", or
// "true" or "yes" in any letter case. PAPYREL_PER_LIBRARY_CANDIDATE_CACHE is read at every call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"

namespace papyrel::store::search {

// Interprets a switch value: "1", "true" or "yes" (any letter case, trimmed) is on.
bool switch_value_on(std::string_view value);

bool verbose_search_enabled();
bool search_timing_enabled();
bool multi_lib_diag_enabled();

// On unless the trimmed value is "0", "false" or "off" in any letter case.
bool candidate_cache_switch_value(const char* value);
bool candidate_cache_enabled();

// Write through append_app_log only while their switch is on.
void search_verbose_log(std::string_view message);
void search_timing_log(std::string_view message);
void multi_lib_diag_log(std::string_view message);

// ["a", "b"]: each name as a JSON string, separated by a comma and a space.
std::string format_name_list(const std::vector<std::string>& names);
// [10, 0, 7]
std::string format_count_list(const std::vector<std::size_t>& counts);

using utils::elapsed_ms;

}  // namespace papyrel::store::search
