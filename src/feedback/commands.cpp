/*
 * Binds the log reader as a synchronous command and the submission as an asynchronous one marked
 * as waiting on the network, with `requestId` optional.
 */
#include "feedback/commands.h"

#include "feedback/feedback_logs.h"
#include "feedback/feedback_submit.h"
#include "kernel/command_registry.h"

namespace papyrel::feedback {

void register_feedback_commands(kernel::CommandRegistry& r) {
  r.sync("get_feedback_logs", &get_feedback_logs);
  r.async("submit_feedback_via_backend", &submit_feedback_via_backend, kernel::arg<SubmitFeedbackInput>("input"),
          kernel::opt<std::string>("requestId"))
      .waits_on_network();
}

}  // namespace papyrel::feedback
