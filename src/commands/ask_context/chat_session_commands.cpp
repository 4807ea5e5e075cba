#include "commands/ask_context/chat_session_commands.h"

#include "kernel/command_registry.h"
#include "ask_context_db/ask_context_db.h"

namespace papyrel::commands::ask_context {

namespace db = ask_context_db;

void register_chat_session_commands(app::CommandRegistry& r) {
  r.bind("list_chat_sessions", &db::list_chat_sessions);
  r.bind("get_chat_session_messages", &db::get_chat_session_messages,
         app::arg<db::GetChatSessionMessagesArgs>("getChatSessionMessagesArgs"));
  r.bind("create_chat_session", &db::create_chat_session, app::arg<std::string>("id"), app::opt<std::string>("title"));
  r.bind("append_chat_message", &db::append_chat_message, app::arg<db::AppendChatMessageArgs>("appendChatMessageArgs"));
  r.bind("update_chat_session_title", &db::update_chat_session_title,
         app::arg<db::UpdateChatSessionTitleArgs>("updateChatSessionTitleArgs"));
  r.bind("delete_chat_session", &db::delete_chat_session, app::arg<db::DeleteChatSessionArgs>("deleteChatSessionArgs"));
}

}  // namespace papyrel::commands::ask_context
