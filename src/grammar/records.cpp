/*
 * Turns the check's records into ordered JSON and keeps the generation counter in one atomic. The
 * JSON library finds these to_json overloads by argument type, so assigning a result's spans and
 * debug data runs the overloads for the nested records.
 */
#include "grammar/records.h"

#include <atomic>

namespace papyrel::grammar {

namespace {

std::atomic<std::uint64_t> g_generation{0};

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GecSpan& span) {
  j = nlohmann::ordered_json::object();
  j["start"] = span.start;
  j["end"] = span.end;
  j["severity"] = span.severity;
  j["message"] = optional_text(span.message);
  j["ruleId"] = optional_text(span.rule_id);
  j["replacement"] = optional_text(span.replacement);
}

void to_json(nlohmann::ordered_json& j, const GecCheckDebug& debug) {
  j = nlohmann::ordered_json::object();
  j["shortCircuit"] = optional_text(debug.short_circuit);
  j["spanCount"] = debug.span_count;
  // Unlike the optional texts above, which are written as null, this key is left out when there is
  // no value.
  if (debug.model_error) j["modelError"] = *debug.model_error;
}

void to_json(nlohmann::ordered_json& j, const GecCheckResult& result) {
  j = nlohmann::ordered_json::object();
  j["spans"] = result.spans;
  j["debug"] = result.debug;
}

void to_json(nlohmann::ordered_json& j, const GecProgressEvent& event) {
  j = nlohmann::ordered_json::object();
  j["requestId"] = event.request_id;
  j["progressSeq"] = event.progress_seq;
  j["spans"] = event.spans;
}

// fetch_add returns the old value, so adding 1 gives the number this very call set; a separate
// load could return a concurrent caller's.
std::uint64_t advance_gec_generation() { return g_generation.fetch_add(1) + 1; }

bool is_gec_generation_current(std::uint64_t generation) { return g_generation.load() == generation; }

std::uint64_t current_gec_generation() { return g_generation.load(); }

}  // namespace papyrel::grammar
