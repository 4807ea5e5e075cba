#include "utils/clipboard.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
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

// The tools of one kind of session.
struct SessionTools {
  bool wayland = false;
  std::string writer;
  std::string reader;
};

// The first session whose tool for the job is on PATH; the Wayland tools are preferred where
// both sessions are reachable.
Result<SessionTools> session_tools(bool reading) {
  std::vector<SessionTools> sessions;
  if (env_set("WAYLAND_DISPLAY")) sessions.push_back({true, "wl-copy", "wl-paste"});
  if (env_set("DISPLAY")) sessions.push_back({false, "xclip", "xclip"});
  if (sessions.empty())
    return Err("Clipboard unavailable: no Wayland or X11 session (WAYLAND_DISPLAY and DISPLAY are not set)");
  for (const SessionTools& s : sessions)
    if (find_executable(reading ? s.reader : s.writer)) return s;
  const auto tool = [&](const SessionTools& s) { return reading ? s.reader : s.writer; };
  if (sessions.size() == 2)
    return Errf("Clipboard unavailable: neither {} nor {} is on PATH", tool(sessions[0]), tool(sessions[1]));
  return Errf("Clipboard unavailable: {} is not on PATH", tool(sessions[0]));
}

std::string tool_failure(const std::string& tool, const ProcessResult& run, const ProcessOptions& options) {
  const std::string message = trim(run.stderr_text);
  return fmt::format("{} failed: {}{}{}", tool, describe_process_end(run, options), message.empty() ? "" : ": ",
                     message);
}

enum class Kind { Image, Text };

Status copy_with_session_tool(std::string_view data, Kind kind) {
  PAPYREL_TRY(const SessionTools tools, session_tools(false));
  std::vector<std::string> argv;
  if (tools.wayland)
    argv = {tools.writer, "--type", kind == Kind::Image ? "image/png" : "text/plain;charset=utf-8"};
  else
    argv = {tools.writer, "-selection", "clipboard", "-t", kind == Kind::Image ? "image/png" : "UTF8_STRING", "-i"};
  ProcessOptions options;
  options.stdin_data = std::string(data);
  options.timeout = kToolTimeout;
  options.stop_reading_at_exit = true;
  PAPYREL_TRY(const ProcessResult run, run_process(argv, options));
  if (!run.success()) return Err(tool_failure(tools.writer, run, options));
  return Ok();
}

// Runs a reading tool; nothing when it reports an empty clipboard.
Result<std::optional<std::string>> read_with(const SessionTools& tools, std::vector<std::string> args) {
  std::vector<std::string> argv{tools.reader};
  if (!tools.wayland) argv.insert(argv.end(), {"-selection", "clipboard", "-o"});
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = kToolTimeout;
  PAPYREL_TRY(ProcessResult run, run_process(argv, options));
  if (run.success()) return std::optional<std::string>(std::move(run.stdout_text));
  // How each tool says that no program offers anything (or not the type asked for).
  const std::string& err = run.stderr_text;
  const bool empty = tools.wayland ? err.find("Nothing is copied") != std::string::npos ||
                                         err.find("No selection") != std::string::npos
                                   : err.find("not available") != std::string::npos;
  if (run.exit_code == 1 && empty) return std::optional<std::string>();
  return Err(tool_failure(tools.reader, run, options));
}

// X11 selection bookkeeping, offered by every owner alongside its content.
bool is_bookkeeping_target(std::string_view type) {
  return type == "TARGETS" || type == "TIMESTAMP" || type == "MULTIPLE" || type == "SAVE_TARGETS";
}

bool is_text_type(std::string_view type) {
  if (type == "UTF8_STRING" || type == "STRING" || type == "TEXT" || type == "COMPOUND_TEXT") return true;
  // A list of copied files travels as text/uri-list: putting back its text would not give the
  // files back.
  return type.rfind("text/", 0) == 0 && type.rfind("text/uri-list", 0) != 0;
}

// The plain text types we can read, best first; STRING is Latin-1 by the X11 rules.
constexpr std::array<std::string_view, 4> kPlainTextTypes = {"UTF8_STRING", "text/plain;charset=utf-8",
                                                             "text/plain", "STRING"};

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

}  // namespace

Status copy_png_to_clipboard(std::string_view png_bytes) { return copy_with_session_tool(png_bytes, Kind::Image); }

Status copy_text_to_clipboard(std::string_view text) { return copy_with_session_tool(text, Kind::Text); }

bool clipboard_available() { return session_tools(false) && session_tools(true); }

Result<ClipboardContent> read_clipboard() {
  PAPYREL_TRY(const SessionTools tools, session_tools(true));
  ClipboardContent content;
  PAPYREL_TRY(const auto listed,
              read_with(tools, tools.wayland ? std::vector<std::string>{"--list-types"}
                                             : std::vector<std::string>{"-t", "TARGETS"}));
  if (!listed) return content;
  for (std::string_view line : split_lines(*listed)) {
    std::string type = trim(line);
    if (!type.empty() && !is_bookkeeping_target(type) &&
        std::find(content.types.begin(), content.types.end(), type) == content.types.end())
      content.types.push_back(std::move(type));
  }
  if (content.types.empty()) return content;

  content.kind = ClipboardContent::Kind::kOther;
  if (!std::all_of(content.types.begin(), content.types.end(), [](const std::string& t) { return is_text_type(t); }))
    return content;
  for (std::string_view type : kPlainTextTypes) {
    if (std::find(content.types.begin(), content.types.end(), type) == content.types.end()) continue;
    std::vector<std::string> args = tools.wayland ? std::vector<std::string>{"--no-newline", "--type", std::string(type)}
                                                  : std::vector<std::string>{"-t", std::string(type)};
    PAPYREL_TRY(const auto text, read_with(tools, std::move(args)));
    // The owner went away between the two reads: the clipboard is empty now.
    if (!text) return ClipboardContent{};
    content.kind = ClipboardContent::Kind::kText;
    content.text = type == "STRING" ? latin1_to_utf8(*text) : *text;
    return content;
  }
  return content;
}

}  // namespace papyrel::utils
