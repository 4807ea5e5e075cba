/*
 * Turns a LaTeX document into the sets of command names it may use, by reading the TeX Live files
 * it loads. commands_loaded_by collects the file names from the document, then holds one lock
 * while kpsewhich turns names into paths and a level-by-level walk reads those files and the files
 * they load in turn. Both the located paths and the parsed results stay in one process-wide
 * object, so the functions ending in "_locked" must run with its mutex held. The two text
 * scanners, files_loaded_by and command_names_in, touch no shared state and serve documents and
 * package files alike.
 */
#include "latex/sanitize/package_commands.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "latex/sanitize/latex_scan.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_letter;

namespace fs = std::filesystem;

namespace {

// Larger files are not read: no package is that big, and a data file would only cost time.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;
// Names per kpsewhich call.
constexpr std::size_t kNamesPerLookup = 200;

// Package code uses "@" inside command names, so it counts as a letter here: "\@input" is read as
// one name, not as "\@" followed by text.
bool is_name_char(char c) { return is_ascii_letter(c) || c == '@'; }

std::string_view name_run(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return text.substr(pos, end - pos);
}

// The result is a view into the caller's text, so it is valid as long as that text is.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A file name as written, when it is one: no macro, no parameter, no group.
bool is_plain_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\\' || c == '#' || c == '{' || c == '}' || c == '$' || c == ' ' || c == '\n' || c == '\t') return false;
  return true;
}

std::string with_extension(std::string_view name, std::string_view extension) {
  std::string file(name);
  // An extension already written wins: "x.ltx" stays as it is, while "amsmath" with ".sty" becomes
  // "amsmath.sty".
  if (fs::path(file).extension().empty()) file += extension;
  return file;
}

// The kind decides both the default extension and how the argument is read: Class and Package skip
// bracketed options and take a comma-separated list, Input takes a single name.
enum class LoadKind { None, Class, Package, Input };

LoadKind load_kind(std::string_view command) {
  if (command == "documentclass" || command == "LoadClass" || command == "LoadClassWithOptions") return LoadKind::Class;
  if (command == "usepackage" || command == "RequirePackage" || command == "RequirePackageWithOptions")
    return LoadKind::Package;
  if (command == "input" || command == "include" || command == "@input") return LoadKind::Input;
  return LoadKind::None;
}

// The process-wide memory of what TeX Live holds.
struct TexLiveFiles {
  // Guards both maps. It stays locked while kpsewhich runs, so a second document waits and then
  // finds the answers in place.
  std::mutex mutex;
  // kpsewhich's answer for a file name: its path, or nothing when TeX Live has no such file.
  std::map<std::string, std::optional<fs::path>, std::less<>> located;
  struct Parsed {
    // Shared and constant, so a LoadedCommands handed to a caller can go on using the set after
    // the lock is released.
    std::shared_ptr<const CommandNames> names;
    std::vector<std::string> loads;
  };
  // A std::map keeps its elements in place when others are added, which is why parse_locked may
  // return a reference into it.
  std::map<fs::path, Parsed> parsed;
};

TexLiveFiles& tex_live() {
  // Allocated once and never deleted, so no destructor runs at process exit while another thread
  // might still use the maps.
  static TexLiveFiles* files = new TexLiveFiles();
  return *files;
}

// Asks kpsewhich for the names it has not been asked about yet. Called with the lock held.
void locate_locked(TexLiveFiles& files, const std::vector<std::string>& names) {
  std::vector<std::string> ask;
  for (const auto& name : names) {
    if (files.located.count(name) > 0) continue;
    // A path names a file of the document's own folder, never one of TeX Live's.
    if (name.find('/') != std::string::npos) {
      files.located.emplace(name, std::nullopt);
      continue;
    }
    ask.push_back(name);
    // Entering the name as "not found" before asking does two jobs: a repeat of it later in
    // `names` is skipped, and a name kpsewhich prints no path for already has its final answer.
    files.located.emplace(name, std::nullopt);
  }
  // Keeps each command line bounded: 450 new names make three calls, with 200, 200 and 50 names.
  for (std::size_t from = 0; from < ask.size(); from += kNamesPerLookup) {
    std::vector<std::string> argv = {"kpsewhich"};
    const std::size_t to = std::min(ask.size(), from + kNamesPerLookup);
    argv.insert(argv.end(), ask.begin() + static_cast<std::ptrdiff_t>(from),
                ask.begin() + static_cast<std::ptrdiff_t>(to));
    utils::ProcessOptions options;
    options.stdin_from_dev_null = true;
    options.timeout = std::chrono::seconds(20);
    auto run = utils::run_process(argv, options);
    if (!run) return;  // no kpsewhich: nothing is found
    // One found path per line, in the order of the names; matched back by file name.
    std::string_view out = run->stdout_text;
    while (!out.empty()) {
      const auto line_end = out.find('\n');
      const std::string_view line = trim_spaces(out.substr(0, line_end));
      out = line_end == std::string_view::npos ? std::string_view() : out.substr(line_end + 1);
      if (line.empty()) continue;
      const fs::path path(line);
      auto it = files.located.find(path.filename().string());
      // The first path printed for a file name is kept, and a line whose file name was never
      // entered is ignored.
      if (it != files.located.end() && !it->second) it->second = path;
    }
  }
}

const TexLiveFiles::Parsed& parse_locked(TexLiveFiles& files, const fs::path& path) {
  auto it = files.parsed.find(path);
  if (it != files.parsed.end()) return it->second;
  TexLiveFiles::Parsed parsed;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string content;
  // A file that is too large or cannot be read is treated as empty text. It still gets an entry,
  // with no names and no loads, so it is not tried again.
  if (!ec && size <= kMaxFileBytes) {
    if (auto bytes = utils::read_file(path)) content = std::move(*bytes);
  }
  parsed.names = std::make_shared<const CommandNames>(command_names_in(content));
  parsed.loads = files_loaded_by(content);
  return files.parsed.emplace(path, std::move(parsed)).first->second;
}

// The name sets of the files at `roots` and of every TeX Live file they load, directly or through
// others. One breadth-first walk for all of them, so kpsewhich is asked once per level for the
// names not met before; a walk over files already read asks nothing.
std::vector<std::shared_ptr<const CommandNames>> closure_locked(TexLiveFiles& files,
                                                                const std::vector<fs::path>& roots) {
  std::vector<std::shared_ptr<const CommandNames>> sets;
  // `seen` holds each path that was ever put on a level. It drops duplicate roots and ends the
  // walk when packages load each other: if a.sty and b.sty both load c.sty, c.sty joins the next
  // level once.
  std::set<fs::path> seen(roots.begin(), roots.end());
  std::vector<fs::path> level(seen.begin(), seen.end());
  while (!level.empty()) {
    std::vector<std::string> wanted;
    for (const auto& path : level) {
      const auto& parsed = parse_locked(files, path);
      sets.push_back(parsed.names);
      // Names are gathered over the whole level before the lookup, so one call to locate_locked
      // covers all its files.
      wanted.insert(wanted.end(), parsed.loads.begin(), parsed.loads.end());
    }
    locate_locked(files, wanted);
    std::vector<fs::path> next;
    for (const auto& name : wanted) {
      // locate_locked has just entered each wanted name, so the index operator finds an entry here
      // and adds none.
      const auto& found = files.located[name];
      if (found && seen.insert(*found).second) next.push_back(*found);
    }
    level = std::move(next);
  }
  return sets;
}

}  // namespace

bool LoadedCommands::contains(std::string_view name) const {
  // The sets are keyed by std::string, so the key is built once for the whole search instead of
  // once per set.
  const std::string key(name);
  for (const auto& set : sets)
    if (set->count(key) > 0) return true;
  return false;
}

std::vector<std::string> files_loaded_by(std::string_view input) {
  const std::string text = without_comments(input);
  std::vector<std::string> files;
  auto add = [&](std::string_view name, std::string_view extension) {
    name = trim_spaces(name);
    if (!is_plain_file_name(name)) return;
    std::string file = with_extension(name, extension);
    // Keeps the order of first mention and drops repeats.
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
  };
  for (std::size_t pos = text.find('\\'); pos != std::string::npos; pos = text.find('\\', pos + 1)) {
    // In "\\input" the second backslash belongs to the line break, so "input" there is plain text.
    if (is_escaped_backslash(text, pos)) continue;
    const auto command = name_run(text, pos + 1);
    const LoadKind kind = load_kind(command);
    if (kind == LoadKind::None) continue;
    std::size_t p = pos + 1 + command.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
    if (kind != LoadKind::Input) {
      // A loop, because several bracketed arguments may stand before the braces. A bracket that
      // never closes leaves `p` on "[", so neither branch below matches and the command adds
      // nothing.
      while (p < text.size() && text[p] == '[') {
        const auto close = text.find(']', p);
        if (close == std::string::npos) break;
        p = close + 1;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
      }
    }
    if (p < text.size() && text[p] == '{') {
      const auto close = text.find('}', p);
      if (close == std::string::npos) continue;
      const std::string_view group = std::string_view(text).substr(p + 1, close - p - 1);
      if (kind == LoadKind::Input) {
        add(group, ".tex");
        continue;
      }
      std::size_t start = 0;
      // Trace for "a,b" (size 3): the comma at 1 gives "a", `start` becomes 2, no further comma
      // gives "b", `start` becomes 4 and the loop ends. Empty pieces, as after a trailing comma,
      // are dropped by `add`.
      while (start <= group.size()) {
        auto comma = group.find(',', start);
        if (comma == std::string_view::npos) comma = group.size();
        add(group.substr(start, comma - start), kind == LoadKind::Class ? ".cls" : ".sty");
        start = comma + 1;
      }
    } else if (kind == LoadKind::Input && command == "input") {
      // "\input name": the name runs up to white space or the next command.
      std::size_t end = p;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r' &&
             text[end] != '\\' && text[end] != '}' && text[end] != '{')
        ++end;
      // For "\input\jobname" the run is empty, and `add` drops it.
      add(std::string_view(text).substr(p, end - p), ".tex");
    }
  }
  return files;
}

// Reads the raw text, comments included. Extra names do little harm, since a name in the set
// merely stays whole, whereas a missing one could let a real command be split.
CommandNames command_names_in(std::string_view text) {
  CommandNames names;
  // What a braced argument after `command` names; empty when none follows.
  auto argument_after = [&](std::size_t p) -> std::string_view {
    while (p < text.size() && (text[p] == ' ' || text[p] == '*')) ++p;
    if (p >= text.size() || text[p] != '{') return {};
    const auto name = name_run(text, p + 1);
    // The closing brace must follow the name directly, so an argument with other characters, such
    // as "{my-env}" or "{#1}", counts as none.
    if (p + 1 + name.size() >= text.size() || text[p + 1 + name.size()] != '}') return {};
    return name;
  };
  for (std::size_t pos = text.find('\\'); pos != std::string_view::npos; pos = text.find('\\', pos + 1)) {
    const auto name = name_run(text, pos + 1);
    if (name.empty()) continue;
    names.emplace(name);
    const std::size_t after = pos + 1 + name.size();
    if (name == "csname") {
      std::size_t p = after;
      while (p < text.size() && text[p] == ' ') ++p;
      const auto inner = name_run(text, p);
      // Takes a name spelled out in full, as in "\csname foo\endcsname". One assembled from
      // macros, as in "\csname foo\bar\endcsname", does not match. The 10 is the length of
      // "\endcsname".
      if (!inner.empty() && text.substr(p + inner.size()).substr(0, 10) == "\\endcsname") names.emplace(inner);
    } else if (name == "newcounter" || name == "newtheorem") {
      if (const auto arg = argument_after(after); !arg.empty()) names.emplace("the" + std::string(arg));
    } else if (name == "newenvironment" || name == "renewenvironment" || name == "NewDocumentEnvironment") {
      if (const auto arg = argument_after(after); !arg.empty()) {
        names.emplace(arg);
        names.emplace("end" + std::string(arg));
      }
    } else if (name == "@namedef" || name == "csdef" || name == "csgdef" || name == "csedef") {
      if (const auto arg = argument_after(after); !arg.empty()) names.emplace(arg);
    } else if (name == "newif") {
      std::size_t p = after;
      while (p < text.size() && text[p] == ' ') ++p;
      // "\newif\ifdraft" adds "drafttrue" and "draftfalse" here; "ifdraft" itself is added when
      // the outer loop reaches its own backslash.
      if (text.substr(p).substr(0, 3) == "\\if") {
        const auto flag = name_run(text, p + 3);
        if (!flag.empty()) {
          names.emplace(std::string(flag) + "true");
          names.emplace(std::string(flag) + "false");
        }
      }
    }
  }
  return names;
}

LoadedCommands commands_loaded_by(std::string_view document) {
  LoadedCommands loaded;
  auto& files = tex_live();
  // Done before the lock is taken, since scanning the document needs nothing shared.
  const std::vector<std::string> wanted = files_loaded_by(document);
  std::lock_guard lock(files.mutex);
  std::vector<std::string> lookup = {"latex.ltx"};
  lookup.insert(lookup.end(), wanted.begin(), wanted.end());
  locate_locked(files, lookup);
  std::vector<fs::path> roots;
  for (const auto& name : lookup) {
    if (const auto& found = files.located[name]) {
      roots.push_back(*found);
    } else if (name != "latex.ltx") {
      loaded.unresolved = true;
    }
  }
  loaded.sets = closure_locked(files, roots);
  return loaded;
}

}  // namespace papyrel::latex
