#include "utils/clipboard.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::utils {

namespace {

// Long enough for a tool to read a large image, short enough not to hang a command.
constexpr std::chrono::seconds kToolTimeout{10};

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

enum class Kind { Image, Text };

std::vector<std::string> tool_arguments(const std::string& tool, Kind kind) {
  if (tool == "wl-copy") return {tool, "--type", kind == Kind::Image ? "image/png" : "text/plain;charset=utf-8"};
  return {tool, "-selection", "clipboard", "-t", kind == Kind::Image ? "image/png" : "UTF8_STRING", "-i"};
}

Status copy_with_session_tool(std::string_view data, Kind kind) {
  std::vector<std::string> candidates;
  if (env_set("WAYLAND_DISPLAY")) candidates.push_back("wl-copy");
  if (env_set("DISPLAY")) candidates.push_back("xclip");
  if (candidates.empty())
    return Err("Clipboard unavailable: no Wayland or X11 session (WAYLAND_DISPLAY and DISPLAY are not set)");
  for (const std::string& tool : candidates) {
    if (!find_executable(tool)) continue;
    ProcessOptions options;
    options.stdin_data = std::string(data);
    options.timeout = kToolTimeout;
    options.stop_reading_at_exit = true;
    auto run = run_process(tool_arguments(tool, kind), options);
    if (!run) return Err(run.error());
    if (!run->success()) {
      const std::string message = trim(run->stderr_text);
      return Errf("{} failed: {}{}{}", tool, describe_process_end(*run, options), message.empty() ? "" : ": ",
                  message);
    }
    return Ok();
  }
  std::string looked_for = candidates.size() == 2 ? "neither wl-copy nor xclip is" : candidates[0] + " is not";
  return Errf("Clipboard unavailable: {} on PATH", looked_for);
}

}  // namespace

Status copy_png_to_clipboard(std::string_view png_bytes) { return copy_with_session_tool(png_bytes, Kind::Image); }

Status copy_text_to_clipboard(std::string_view text) { return copy_with_session_tool(text, Kind::Text); }

}  // namespace papyrel::utils
