// The records the grammar check hands to the user interface and the process-wide generation
// counter that makes a running check stoppable: every new check and every cancel advance it, and
// a check whose generation is no longer the counter's value gives up at its next check point with
// kGecCancelled. The records are only written (camelCase keys, in the order below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace papyrel::grammar {

// Exactly the error text of a superseded or cancelled check; callers recognise cancellation by it.
inline constexpr const char* kGecCancelled = "GEC check cancelled";
inline constexpr const char* kGecProgressEvent = "gec-check-progress";

// One suggestion: replace UTF-16 [start, end) of the checked text by `replacement`.
struct GecSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string severity;  // "error" (spelling) or "warning" (grammar)
  std::optional<std::string> message;
  std::optional<std::string> rule_id;
  std::optional<std::string> replacement;

  bool operator==(const GecSpan&) const = default;
};

struct GecCheckDebug {
  std::optional<std::string> short_circuit;  // "empty_text", "text_too_long"; null when checked through
  std::size_t span_count = 0;
  // Why sentences went unchecked: the first model failure of the check (no folder, a failed load,
  // a failed run or unusable outputs); absent when the model answered every sentence it was asked.
  std::optional<std::string> model_error;
};

struct GecCheckResult {
  std::vector<GecSpan> spans;
  GecCheckDebug debug;
};

struct GecProgressEvent {
  std::string request_id;
  std::uint32_t progress_seq = 0;
  std::vector<GecSpan> spans;
};

void to_json(nlohmann::ordered_json& j, const GecSpan& span);
void to_json(nlohmann::ordered_json& j, const GecCheckDebug& debug);
void to_json(nlohmann::ordered_json& j, const GecCheckResult& result);
void to_json(nlohmann::ordered_json& j, const GecProgressEvent& event);

// Adds 1 to the counter and returns the new value: the generation of a new check (or a cancel).
std::uint64_t advance_gec_generation();
// True while no newer check or cancel has advanced the counter past `generation`.
bool is_gec_generation_current(std::uint64_t generation);
std::uint64_t current_gec_generation();

}  // namespace papyrel::grammar
