// Small commands that reach the desktop around the program: show a folder in the file manager,
// put text on the clipboard, open a web link in the default browser, and print the exact message
// list of a chat request to standard error. On Linux the folder and the link go to `xdg-open`,
// the text to the clipboard helper (utils/clipboard.h); each answers with a clear error when the
// tool is missing or refuses.
//
// Links are checked before anything is started: only http and https, with a host and without
// credentials, and the browser receives the URL as parsed (normalised), never the raw text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::desktop {

// "Path is empty", "Not a directory or not accessible: {path}", "Failed to open folder: {}".
Status open_folder_in_shell(std::string path);

// "Failed to write clipboard text: {}".
Status copy_text_to_clipboard_command(std::string text);

// "system_default_browser", or "Invalid external URL", "Only HTTP(S) external URLs are allowed",
// "External URL must contain a host and no credentials", "Could not start the default browser: {}".
Result<std::string> open_external_url_in_shell(std::string url);

// One message of a chat request as the user interface sends it for debugging.
struct DebugChatMessage {
  std::string role;
  std::string content;
};
Status decode_value(const nlohmann::json& j, DebugChatMessage& out);
inline const char* json_type_name(const DebugChatMessage*) { return "struct DebugChatMessage"; }

// Writes the whole list to standard error (not to the app log), numbered from 0.
void debug_log_llm_messages(std::vector<DebugChatMessage> messages);

}  // namespace papyrel::desktop
