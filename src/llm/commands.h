// The language-model commands: whole and streamed chat calls, embeddings, aborting running chat
// calls, and the call statistics and logs the front end records beside them. Each binds its
// arguments to the client and returns its answer unchanged.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::llm {

void register_llm_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::llm
