// The process-wide state of the preview compile and the one record every compile answers.
//
// COMPILE_TICKET: bumped (sequentially consistent increments) by every compile request and every
// cancel; a compile is current while the counter still equals the ticket it took, and is
// superseded the moment it moves on. COMPILE_LOCK: held by a compile task for its whole driver
// call, so compiles run one at a time; it guards no data, and a holder that throws releases it.
// Lock order: COMPILE_LOCK before the running-child slot of the engine runner; the commands take
// only the slot, so a cancel never waits for a compile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace papyrel::latex {

extern std::atomic<std::uint64_t> COMPILE_TICKET;
extern std::mutex COMPILE_LOCK;

// True while no request or cancel has moved the ticket past `ticket`.
inline bool compile_is_current(std::uint64_t ticket) { return COMPILE_TICKET.load() == ticket; }

// The answer of every compile: "Ok" with exactly one of "pdf_base64" (at most 2,000,000 bytes of
// PDF, inline) and "pdf_path" (a file of the preview PDF cache), and a "message" when the preview
// was made despite a problem the user should know about (a bibliography file not found); "Err"
// with a message for the user; or "Cancelled". JSON: {"status":...} first, then the fields that
// are set, never a null.
struct CompileResult {
  enum class Status { Ok, Err, Cancelled };
  Status status = Status::Cancelled;
  std::optional<std::string> pdf_base64;
  std::optional<std::string> pdf_path;
  std::string message;

  static CompileResult inline_pdf(std::string base64);
  static CompileResult cached_pdf(std::string path);
  static CompileResult error(std::string message);
  static CompileResult cancelled();
};

void to_json(nlohmann::ordered_json& j, const CompileResult& result);

// The time one compile may take, all engine runs together, before its engine is killed: 120 s.
// Tests shorten it.
std::chrono::milliseconds compile_time_limit();
void set_compile_time_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace papyrel::latex
