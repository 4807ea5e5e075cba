// The process-wide registry of running outward calls that the user can stop (`LLM_ABORT_FLAGS`).
//
// Every streamed chat and every non-streamed chat call registers one flag under its request id
// (a generated "internal-..." id when the caller gave none), and so do the scholarly look-ups and
// the feedback submission, which wait on outside services as well; the abort command
// (`llm_openai_chat_stream_abort`) sets the flags of one id, or of every registered call. Calls
// that share an id are all kept: a front end may start a second stream under the id of one still
// running, and an abort must reach both rather than leave the older one streaming until its server
// ends. The owning call reads its flag without a lock.
//
// Locks: the registry mutex guards the map only and is held for one insertion, one removal or one
// pass over the map. Each flag also has a delivery mutex: a call holds it while it hands one piece
// to the user interface, and the abort command passes through it after setting the flag, so once
// the abort has answered, no further piece of that call reaches the interface.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/http_client.h"
#include "utils/result.h"

namespace papyrel::kernel {

struct LlmAbortFlag {
  std::atomic<bool> aborted{false};
  std::mutex delivery;
  bool is_set() const { return aborted.load(std::memory_order_acquire); }
};
using LlmAbortFlagPtr = std::shared_ptr<LlmAbortFlag>;

// Removes its call's flag from the registry when the call ends; other calls under the same id
// stay registered.
class LlmAbortGuard {
 public:
  LlmAbortGuard(std::string request_id, LlmAbortFlagPtr flag);
  ~LlmAbortGuard();
  LlmAbortGuard(LlmAbortGuard&& other) noexcept;
  LlmAbortGuard& operator=(LlmAbortGuard&&) = delete;
  LlmAbortGuard(const LlmAbortGuard&) = delete;
  LlmAbortGuard& operator=(const LlmAbortGuard&) = delete;

  const std::string& request_id() const { return request_id_; }

 private:
  std::string request_id_;
  LlmAbortFlagPtr flag_;
};

struct LlmAbortRegistration {
  LlmAbortFlagPtr flag;
  LlmAbortGuard guard;
};

// Enters a new flag under `request_id`, beside any flags of running calls under the same id;
// without an id, under "internal-{nanoseconds since the epoch}-{process id}". Never fails.
LlmAbortRegistration register_llm_abort_flag(const std::optional<std::string>& request_id);

// Sets the flags of every call registered under `request_id` (an unknown id changes nothing), or
// of every registered call. Returns after every chunk already being delivered by those calls has
// been delivered.
void abort_llm_requests(const std::optional<std::string>& request_id);

// The number of running calls registered under `request_id` (for tests and diagnostics).
std::size_t count_llm_requests_registered(const std::string& request_id);

// The error of a scholarly or feedback call that was stopped (ErrorCode::cancelled): by the abort
// command, or because the host ended every outward request (its input or its output closed).
inline constexpr std::string_view kRequestAborted = "REQUEST_ABORTED";

// Runs `body` (which takes the stop flag to hand to every HTTP exchange and wait) as one stoppable
// call registered under `request_id`. Whatever the body answers once the flag is set, or once the
// host has stopped every outward request, the call fails with kRequestAborted.
template <class Body>
auto run_stoppable_call(const std::optional<std::string>& request_id, Body&& body)
    -> decltype(body(static_cast<const std::atomic<bool>*>(nullptr))) {
  LlmAbortRegistration registration = register_llm_abort_flag(request_id);
  auto result = body(&registration.flag->aborted);
  if (registration.flag->is_set() || utils::http::all_transfers_stopped())
    return Err(ErrorCode::cancelled, std::string(kRequestAborted));
  return result;
}

}  // namespace papyrel::kernel
