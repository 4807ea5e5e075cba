/*
 * Writes shell scripts that stand in for clipboard tools, launchers and xdotool, and reads back
 * what they did. The scripts share their state through small files in the log folder: a writer
 * leaves the clipboard's types and text there for a reader, and a launcher leaves its process id
 * for the window search. What happened is appended to one events file, so the order of calls
 * across different tools can be checked. A test steers a script while it runs by creating or
 * changing these files.
 */
#include "support/fake_desktop.h"

#include <sstream>

#include "support/temp_dir.h"

namespace papyrel::testing {

namespace fs = std::filesystem;

namespace {

// The bodies call /bin/cat and the like by full path, so they work even when PATH holds nothing
// but the fakes.
void write_script(const fs::path& script, const std::string& body) {
  write_text(script, "#!/bin/sh\n" + body);
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The path must not hold a single quote itself, as that would end the quoting.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A file that does not exist gives no lines, which is the state before a tool has run.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Scans "$@" for the value after an option (`-t`, `--type`, `--pid`) into a shell variable.
std::string option_value(const std::string& var, const std::string& options) {
  // The loop remembers the previous argument and takes the one after a match: with -t TARGETS the
  // variable becomes TARGETS. It stays empty when the option is absent. The options are a case
  // pattern, so "--type|-t" accepts either.
  return var + "=; prev=; for a in \"$@\"; do case \"$prev\" in " + options + ") " + var +
         "=\"$a\";; esac; prev=\"$a\"; done\n";
}

}  // namespace

void write_fake_clipboard_tools(const fs::path& bin_dir, const fs::path& log_dir) {
  const std::string L = "L=" + quoted(log_dir) + "\n";
  // The variable is read when the tool runs, and its text becomes the error message.
  const std::string fail = "if [ -n \"$FAKE_CLIP_FAIL\" ]; then echo \"$FAKE_CLIP_FAIL\" >&2; exit 1; fi\n";
  // A write: record, refuse on request, else become the clipboard's content.
  const auto writer = [&](const std::string& tool, const std::string& type_var) {
    // Data and arguments are saved before the failure check, so a refused write can still be
    // inspected, but it adds no event and leaves the clipboard as it was.
    return "/bin/cat > \"$L/" + tool + ".data\"\n" + "printf '%s ' \"$@\" > \"$L/" + tool + ".args\"\n" + fail +
           "printf '" + tool + " set %s\\n' \"$(/bin/cat \"$L/" + tool + ".data\")\" >> \"$L/events\"\n" +
           "printf 'TARGETS\\n%s\\n' \"$" + type_var + "\" > \"$L/clipboard.types\"\n" + "/bin/cp \"$L/" + tool +
           ".data\" \"$L/clipboard.text\"\n" +
           // Serves the clipboard, holding the tool's output, until the test's log folder goes (at
           // most ten minutes): far longer than the tool's time limit.
           "( n=0; while [ -d \"$L\" ] && [ $n -lt 600 ]; do /bin/sleep 1; n=$((n+1)); done ) &\n";
  };
  // A read of one type, or of the list of types.
  const std::string serve_type =
      "if [ -f \"$L/clipboard.types\" ] && /bin/grep -qxF -- \"$want\" \"$L/clipboard.types\"; then\n"
      "  if [ \"$want\" = TARGETS ]; then /bin/grep -vxF TARGETS \"$L/clipboard.types\"; /bin/echo TARGETS;\n"
      "  else /bin/cat \"$L/clipboard.text\"; fi\n"
      "  exit 0\n"
      "fi\n";

  // With -o among the arguments the script reads, otherwise it falls through to the write. The
  // spaces put round the argument list make -o match as a whole word. The shared reading part
  // exits by itself on success, so the line after it is the refusal. A read is logged before the
  // failure check, so a failed one still appears among the events.
  write_script(bin_dir / "xclip",
               L + option_value("want", "-t") +
                   "case \" $* \" in *\" -o \"*)\n"
                   "  printf 'xclip get %s\\n' \"$want\" >> \"$L/events\"\n" +
                   fail + serve_type +
                   "  echo \"Error: target $want not available\" >&2; exit 1;;\n"
                   "esac\n" +
                   writer("xclip", "want"));
  write_script(bin_dir / "wl-copy", L + option_value("want", "--type") + writer("wl-copy", "want"));
  // A request for the list of types is turned into one for TARGETS, so both go through the same
  // code. An empty clipboard and a missing type give different messages.
  write_script(bin_dir / "wl-paste",
               L + option_value("want", "--type|-t") +
                   "case \" $* \" in *\" --list-types \"*) want=TARGETS;; esac\n"
                   "printf 'wl-paste get %s\\n' \"$want\" >> \"$L/events\"\n" +
                   fail +
                   "if [ ! -f \"$L/clipboard.types\" ]; then echo 'Nothing is copied' >&2; exit 1; fi\n" +
                   serve_type + "echo 'No suitable type of content copied' >&2; exit 1\n");
}

void set_fake_clipboard(const fs::path& log_dir, const std::vector<std::string>& types, std::string_view text) {
  std::error_code ec;
  // Both files go first, so an empty list of types leaves an empty clipboard and the text is
  // ignored. The error code keeps files that are already absent from throwing.
  fs::remove(log_dir / "clipboard.types", ec);
  fs::remove(log_dir / "clipboard.text", ec);
  if (types.empty()) return;
  // These three names stand beside the real types, and fake_clipboard_types filters out the same
  // three; a change here needs one there.
  std::string listed = "TARGETS\nTIMESTAMP\nMULTIPLE\n";
  for (const std::string& t : types) listed += t + "\n";
  write_text(log_dir / "clipboard.types", listed);
  write_text(log_dir / "clipboard.text", text);
}

std::string fake_clipboard_text(const fs::path& log_dir) {
  return fs::exists(log_dir / "clipboard.text") ? read_text(log_dir / "clipboard.text") : std::string();
}

std::vector<std::string> fake_clipboard_types(const fs::path& log_dir) {
  std::vector<std::string> types;
  for (std::string& t : lines_of(log_dir / "clipboard.types"))
    if (t != "TARGETS" && t != "TIMESTAMP" && t != "MULTIPLE") types.push_back(std::move(t));
  return types;
}

void write_fake_launcher(const fs::path& bin_dir, const fs::path& log_dir, const std::string& name, int exit_code,
                         bool shows_window) {
  // The arguments file is replaced on each run and holds one argument per line, while the events
  // file grows by a line.
  std::string body = "L=" + quoted(log_dir) + "\n" + "printf '%s\\n' \"$@\" > \"$L/" + name + ".args\"\n" +
                     "printf '" + name + " %s\\n' \"$*\" >> \"$L/events\"\n";
  // $$ is the script's own process id, which the fake xdotool compares with --pid. A file named
  // no-window makes the launcher behave as if no window had opened.
  if (shows_window) body += "[ -f \"$L/no-window\" ] || echo $$ > \"$L/viewer.pid\"\n";
  write_script(bin_dir / name, body + "exit " + std::to_string(exit_code) + "\n");
}

// Window 777 is active until windowactivate stores another. A search for the launcher's process id
// finds two windows, 1111 and 4242. Each key is logged with the window active at that moment, and
// the file steal-focus-after names a key after which focus jumps back to 777: once 4242 is active,
// that key is logged with active=4242 and the next with active=777.
void write_fake_xdotool(const fs::path& bin_dir, const fs::path& log_dir) {
  write_script(bin_dir / "xdotool",
               "L=" + quoted(log_dir) + "\n" +
                   "active=777; [ -f \"$L/active\" ] && active=$(/bin/cat \"$L/active\")\n"
                   "case \"$1\" in\n"
                   "  search)\n"
                   "    printf 'xdotool %s\\n' \"$*\" >> \"$L/events\"\n" +
                   "    " + option_value("pid", "--pid") +
                   "    if [ -f \"$L/viewer.pid\" ] && [ \"$(/bin/cat \"$L/viewer.pid\")\" = \"$pid\" ]; then\n"
                   "      echo 1111; echo 4242; exit 0\n"
                   "    fi\n"
                   "    exit 1;;\n"
                   "  windowactivate)\n"
                   "    printf 'xdotool %s\\n' \"$*\" >> \"$L/events\"\n"
                   "    if [ -f \"$L/refuse-activate\" ]; then\n"
                   "      echo 'Your windowmanager claims not to support _NET_ACTIVE_WINDOW' >&2; exit 1\n"
                   "    fi\n"
                   "    echo \"$2\" > \"$L/active\"; exit 0;;\n"
                   "  getactivewindow) echo \"$active\"; exit 0;;\n"
                   "  key)\n"
                   "    printf 'xdotool key %s active=%s\\n' \"$2\" \"$active\" >> \"$L/events\"\n"
                   "    if [ -f \"$L/steal-focus-after\" ] && [ \"$(/bin/cat \"$L/steal-focus-after\")\" = \"$2\" ]; then\n"
                   "      echo 777 > \"$L/active\"\n"
                   "    fi\n"
                   "    exit 0;;\n"
                   "esac\n"
                   "echo \"unknown command $1\" >&2; exit 1\n");
}

std::vector<std::string> fake_desktop_events(const fs::path& log_dir) { return lines_of(log_dir / "events"); }

}  // namespace papyrel::testing
