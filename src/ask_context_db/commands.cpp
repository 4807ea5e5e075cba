/*
 * Binds the chat-session store functions to the command names and argument names that callers use.
 * Both are part of the calling interface, so renaming a C++ function need not change them, but
 * changing a string breaks existing callers.
 */
#include "ask_context_db/commands.h"

#include "ask_context_db/ask_context_db.h"
#include "kernel/command_registry.h"

namespace papyrel::ask_context_db {

void register_ask_context_db_commands(kernel::CommandRegistry& r) {
  r.sync("list_chat_sessions", &list_chat_sessions);
  r.sync("get_chat_session_messages", &get_chat_session_messages,
         kernel::arg<GetChatSessionMessagesArgs>("getChatSessionMessagesArgs"));
  // Takes two separate values instead of one argument record; the title may be left out.
  r.sync("create_chat_session", &create_chat_session, kernel::arg<std::string>("id"),
         kernel::opt<std::string>("title"));
  r.sync("append_chat_message", &append_chat_message, kernel::arg<AppendChatMessageArgs>("appendChatMessageArgs"));
  r.sync("update_chat_session_title", &update_chat_session_title,
         kernel::arg<UpdateChatSessionTitleArgs>("updateChatSessionTitleArgs"));
  r.sync("delete_chat_session", &delete_chat_session, kernel::arg<DeleteChatSessionArgs>("deleteChatSessionArgs"));
}

}  // namespace papyrel::ask_context_db
