// The six chat-session commands over the chat-session store (ask_context_db).
#pragma once

namespace papyrel::app {
class CommandRegistry;
}

namespace papyrel::commands::ask_context {

void register_chat_session_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::ask_context
