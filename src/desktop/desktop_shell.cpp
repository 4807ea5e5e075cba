/*
 * Checks what a caller hands over, passes it to the desktop handler or the clipboard, and turns a
 * failure into a message for the user. Folders and links are both opened through
 * open_with_desktop_handler, each after its own checks, so nothing is started for input that is
 * refused. The chat message part stands apart: it decodes messages from JSON and prints them.
 */
#include "desktop/desktop_shell.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "utils/app_log.h"
#include "utils/clipboard.h"
#include "utils/desktop_open.h"
#include "utils/json_decode.h"
#include "utils/text.h"
#include "utils/url.h"
#include "store/library_paths.h"

namespace papyrel::desktop {

namespace fs = std::filesystem;

Status open_folder_in_shell(std::string path) {
  // A canonical path that a store written elsewhere holds may carry the extended-length prefix.
  const std::string folder = store::strip_verbatim_prefix(utils::trim(path));
  if (folder.empty()) return Err("Path is empty");
  std::error_code ec;
  // With the error code overload a missing or unreadable path gives false instead of an exception,
  // so both cases end in this one message.
  if (!fs::is_directory(fs::path(folder), ec)) return Errf("Not a directory or not accessible: {}", folder);
  // Absolute, so that a folder named like an option is still a folder to xdg-open.
  const fs::path absolute = fs::absolute(fs::path(folder), ec);
  // If the absolute path could not be worked out, the folder is passed on as it was given.
  if (auto st = utils::open_with_desktop_handler(ec ? folder : absolute.string()); !st)
    return Errf("Failed to open folder: {}", st.error());
  return Ok();
}

Status copy_text_to_clipboard_command(std::string text) {
  if (auto st = utils::copy_text_to_clipboard(text); !st) return Errf("Failed to write clipboard text: {}", st.error());
  return Ok();
}

Result<std::string> open_external_url_in_shell(std::string url) {
  auto parsed = utils::parse_url(utils::trim(url));
  if (!parsed) return Err("Invalid external URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") return Err("Only HTTP(S) external URLs are allowed");
  if (parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty())
    return Err("External URL must contain a host and no credentials");
  // Scheme, host and path are logged; a query string is not among the logged parts.
  utils::append_app_log(fmt::format("[external-url] open requested scheme={} host={} path={}", parsed->scheme,
                                    parsed->host, parsed->path));
  if (auto st = utils::open_with_desktop_handler(parsed->href()); !st) {
    std::string message = fmt::format("Could not start the default browser: {}", st.error());
    utils::append_app_log(fmt::format("[external-url] OS handoff failed host={} error={}", parsed->host, message));
    return Err(std::move(message));
  }
  utils::append_app_log(
      fmt::format("[external-url] OS handoff started method=system_default_browser host={}", parsed->host));
  return std::string("system_default_browser");
}

// Fields are read in order and the first error ends the decoding, so out may already hold a role
// when content fails.
Status decode_value(const nlohmann::json& j, DebugChatMessage& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DebugChatMessage"));
  PAPYREL_CHECK(utils::required_field(j, "role", out.role));
  return utils::required_field(j, "content", out.content);
}

void debug_log_llm_messages(std::vector<DebugChatMessage> messages) {
  std::string block = "\n[AskWithContext] LLM messages (complete list, from core):\n";
  for (std::size_t i = 0; i < messages.size(); ++i)
    block += fmt::format("--- message {} ({}):\n{}\n\n", i, messages[i].role, messages[i].content);
  block += "[AskWithContext] end of LLM messages\n\n";
  // One write, so that lines of other threads do not land inside the list.
  std::fwrite(block.data(), 1, block.size(), stderr);
  std::fflush(stderr);
}

}  // namespace papyrel::desktop
