// The six chat-session commands over the chat-session store.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::ask_context_db {

void register_ask_context_db_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::ask_context_db
