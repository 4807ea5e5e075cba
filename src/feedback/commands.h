// The feedback commands: `get_feedback_logs` (the material for a report) and
// `submit_feedback_via_backend` (posting it).
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::feedback {

void register_feedback_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::feedback
