// The chat-session store `ask_with_context.sqlite` in the app data folder: titled conversations
// with the language model and their messages, both with ids the user interface chooses.
//
// The store only keeps records: it adds the timestamps (milliseconds since the Unix epoch), keeps
// a session's `updated_at` at the time of its newest message, and hands rows back in a fixed
// order (sessions most recently active first, messages oldest first). Deleting a session deletes
// its messages through the foreign key's cascade.
//
// Every operation opens its own connection through open_sqlite_with_pragmas, runs the schema
// script (tables and indexes "IF NOT EXISTS") and closes the connection when it ends; the store
// takes no lock of its own and relies on SQLite's write-ahead journal and busy time-out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::ask_context_db {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct ChatSessionRow {
  std::string id;
  std::optional<std::string> title;  // null only in rows this program did not write
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
void to_json(ordered_json& j, const ChatSessionRow& row);

struct ChatMessageRow {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::string> mention_items_json;  // key left out when absent
  std::int64_t created_at = 0;
};
void to_json(ordered_json& j, const ChatMessageRow& row);

struct GetChatSessionMessagesArgs {
  std::string session_id;
};
struct DeleteChatSessionArgs {
  std::string session_id;
};
struct UpdateChatSessionTitleArgs {
  std::string session_id;
  std::string title;
};
struct AppendChatMessageArgs {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::string> mention_items_json;
};
Status decode_value(const json& j, GetChatSessionMessagesArgs& out);
Status decode_value(const json& j, DeleteChatSessionArgs& out);
Status decode_value(const json& j, UpdateChatSessionTitleArgs& out);
Status decode_value(const json& j, AppendChatMessageArgs& out);
inline const char* json_type_name(const GetChatSessionMessagesArgs*) { return "struct GetChatSessionMessagesArgs"; }
inline const char* json_type_name(const DeleteChatSessionArgs*) { return "struct DeleteChatSessionArgs"; }
inline const char* json_type_name(const UpdateChatSessionTitleArgs*) { return "struct UpdateChatSessionTitleArgs"; }
inline const char* json_type_name(const AppendChatMessageArgs*) { return "struct AppendChatMessageArgs"; }

// The store's file in the app data folder.
inline constexpr const char* kAskContextDbFile = "ask_with_context.sqlite";

// Opens the store (creating the app data folder when missing) and makes sure of its schema.
Result<utils::Connection> open_ask_context_db();

Result<std::vector<ChatSessionRow>> list_chat_sessions();
Result<std::vector<ChatMessageRow>> get_chat_session_messages(const GetChatSessionMessagesArgs& args);
Status create_chat_session(const std::string& id, const std::optional<std::string>& title);
Status append_chat_message(const AppendChatMessageArgs& args);
Status update_chat_session_title(const UpdateChatSessionTitleArgs& args);
Status delete_chat_session(const DeleteChatSessionArgs& args);

}  // namespace papyrel::ask_context_db
