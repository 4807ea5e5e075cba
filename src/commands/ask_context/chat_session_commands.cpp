/*
 * Binds the chat-session command names straight to functions of the chat-session store, with no
 * logic in between, so results and errors are those of the store functions.
 */
#include "commands/ask_context/chat_session_commands.h"

#include "kernel/command_registry.h"
#include "ask_context_db/ask_context_db.h"

namespace papyrel::commands::ask_context {

namespace db = ask_context_db;

void register_chat_session_commands(app::CommandRegistry& r) {
  r.sync("list_chat_sessions", &db::list_chat_sessions);
  r.sync("get_chat_session_messages", &db::get_chat_session_messages,
         app::arg<db::GetChatSessionMessagesArgs>("getChatSessionMessagesArgs"));
  // The id comes from the caller and the title may be left out; the other commands with input take
  // a single argument struct instead.
  r.sync("create_chat_session", &db::create_chat_session, app::arg<std::string>("id"), app::opt<std::string>("title"));
  r.sync("append_chat_message", &db::append_chat_message, app::arg<db::AppendChatMessageArgs>("appendChatMessageArgs"));
  r.sync("update_chat_session_title", &db::update_chat_session_title,
         app::arg<db::UpdateChatSessionTitleArgs>("updateChatSessionTitleArgs"));
  r.sync("delete_chat_session", &db::delete_chat_session, app::arg<db::DeleteChatSessionArgs>("deleteChatSessionArgs"));
}

}  // namespace papyrel::commands::ask_context
