/*
 * Scans LaTeX source for commands that name a file and returns the first one whose name points
 * outside the work folder. Each backslash leads to a lookup in a fixed table, whose entry says how
 * that command writes its name; names_of cuts the names out in that form and NameCheck expands and
 * judges them. It all works on text alone: no file is opened, no macro is run, and no state
 * outlives a call. The offending command comes back as it stands in the source, ready for the
 * refusal message built at the end.
 */
#include "latex/compile/file_references.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "latex/compile/engine_sandbox.h"
#include "latex/sanitize/latex_scan.h"
#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_digit;
using utils::is_ascii_letter;

namespace fs = std::filesystem;

namespace {

// Limit, in bytes and without the ellipsis, on how much of an offending command is quoted.
constexpr std::size_t kShownBytes = 200;

// How a command gives its file name.
enum class Form {
  Braced,       // the first braced group after "*" and "[...]" options: \includegraphics[w]{name}
  BracedList,   // the same, a comma-separated list: \usepackage{a,b}
  SecondGroup,  // the second braced group: \inputminted{lang}{name}
  FolderFile,   // a folder group and a file group: \import{dir}{name}
  GroupOfGroups,  // groups inside one group: \graphicspath{{a/}{b/}}
  FirstGroupAhead,  // the first braced group a little further on: \filedump length 12{name}
  Primitive,    // TeX's own syntax: a quoted, braced or space-ended name: \input name
  OpenIn,       // \openin<stream>=name
  Font,         // \font\x="[path]" (a font file named by its path)
  Special,      // \special{...}: the PDF driver's file strings
};

struct FileCommand {
  std::string_view name;
  Form form;
};

// Names stand without the backslash and are compared whole, so "inputminted" never matches the
// entry "input" and the order of entries does not matter. An entry with a new Form also needs its
// case in names_of.
constexpr FileCommand kFileCommands[] = {
    {"input", Form::Primitive},
    {"include", Form::Braced},
    {"InputIfFileExists", Form::Braced},
    {"IfFileExists", Form::Braced},
    {"includegraphics", Form::Braced},
    {"includepdf", Form::Braced},
    {"includesvg", Form::Braced},
    {"includestandalone", Form::Braced},
    {"includeinkscape", Form::Braced},
    {"lstinputlisting", Form::Braced},
    {"verbatiminput", Form::Braced},
    {"VerbatimInput", Form::Braced},
    {"BVerbatimInput", Form::Braced},
    {"LVerbatimInput", Form::Braced},
    {"subfile", Form::Braced},
    {"addbibresource", Form::Braced},
    {"externaldocument", Form::Braced},
    {"pgfplotstableread", Form::Braced},
    {"documentclass", Form::Braced},
    {"LoadClass", Form::Braced},
    {"bibliography", Form::BracedList},
    {"usepackage", Form::BracedList},
    {"RequirePackage", Form::BracedList},
    {"inputminted", Form::SecondGroup},
    {"DTLloaddb", Form::SecondGroup},
    {"import", Form::FolderFile},
    {"subimport", Form::FolderFile},
    {"inputfrom", Form::FolderFile},
    {"subinputfrom", Form::FolderFile},
    {"includefrom", Form::FolderFile},
    {"subincludefrom", Form::FolderFile},
    {"graphicspath", Form::GroupOfGroups},
    {"filedump", Form::FirstGroupAhead},
    {"filesize", Form::FirstGroupAhead},
    {"filemoddate", Form::FirstGroupAhead},
    {"mdfivesum", Form::FirstGroupAhead},
    {"XeTeXpicfile", Form::Primitive},
    {"XeTeXpdffile", Form::Primitive},
    {"openin", Form::OpenIn},
    {"font", Form::Font},
    {"special", Form::Special},
};

// Decides where an unbraced variable ends: "$HOME/a" and "$HOME.a" both read HOME.
bool is_variable_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// The text of the braced group that opens at `open`, and the position after it.
std::optional<std::pair<std::string_view, std::size_t>> group_at(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '{') return std::nullopt;
  const auto end = group_end(text, open);
  // A group that never closes counts as running to the end of the text, so its name is still
  // checked.
  if (!end) return std::pair(text.substr(open + 1), text.size());
  // group_end answers the position after the closing brace: for "{ab}" at 0 it is 4, and 4 - 0 - 2
  // gives the two bytes between the braces.
  return std::pair(text.substr(open + 1, *end - open - 2), *end);
}

// Past "*" and "[...]" options after a command name.
std::size_t skip_options(std::string_view text, std::size_t p) {
  // Loops because stars, options and spaces may follow each other in any number, as in
  // "*[a][b]{name}".
  for (;;) {
    p = skip_tex_spaces(text, p);
    if (p < text.size() && text[p] == '*') {
      ++p;
      continue;
    }
    if (p < text.size() && text[p] == '[') {
      const auto close = text.find(']', p);
      if (close == std::string_view::npos) return text.size();
      p = close + 1;
      continue;
    }
    return p;
  }
}

// Judges names against one work folder. The variables come from engine_path_variables, which also
// fills the engine's environment, so a name expands here to the values the engine will see. A
// variable added there is accepted here as well.
class NameCheck {
 public:
  // The folder is normalized once because leaves() compares it part by part with a normalized
  // path.
  explicit NameCheck(const fs::path& work) : work_(work.lexically_normal()), variables_(engine_path_variables(work)) {}

  // True when `name`, expanded as TeX expands it, leaves the work folder.
  bool leaves(std::string_view name) const {
    while (!name.empty() && is_tex_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_tex_space(name.back())) name.remove_suffix(1);
    // Quotes come off before brackets, since a bracketed path can stand inside quotes. What
    // follows the "]" is dropped too: "[/a/b.otf]:x" is judged as "/a/b.otf".
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    // A XeTeX font or picture path may stand in brackets.
    if (name.size() >= 2 && name.front() == '[' && name.find(']') != std::string_view::npos)
      name = name.substr(1, name.find(']') - 1);
    // Empty names are ordinary here, for example from a trailing comma in a package list, and name
    // no file.
    if (name.empty()) return false;
    std::string expanded;
    std::size_t i = 0;
    if (name.front() == '~') {
      // "~" and "~/..." are the home folder (the work folder); "~user" is someone's elsewhere.
      if (name.size() > 1 && name[1] != '/') return true;
      // at() relies on engine_path_variables setting HOME. Only the "~" is consumed, so with the
      // work folder /tmp/w, "~/a" becomes "/tmp/w/a".
      expanded = variables_.at("HOME");
      i = 1;
    }
    for (; i < name.size(); ++i) {
      if (name[i] != '$') {
        expanded.push_back(name[i]);
        continue;
      }
      std::string_view variable;
      if (i + 1 < name.size() && name[i + 1] == '{') {
        const auto close = name.find('}', i + 2);
        // A "${" without its "}" cannot be expanded, so the name is refused rather than guessed
        // at.
        if (close == std::string_view::npos) return true;
        variable = name.substr(i + 2, close - i - 2);
        i = close;
      } else {
        std::size_t end = i + 1;
        while (end < name.size() && is_variable_char(name[end])) ++end;
        variable = name.substr(i + 1, end - i - 1);
        // Stops on the variable's last character because the loop's own increment then moves past
        // it. For a lone "$" this leaves i in place and the empty variable is refused below.
        i = end - 1;
      }
      const auto known = variables_.find(std::string(variable));
      // The installation's own variables and any other name point elsewhere (or nowhere).
      if (variable.empty() || known == variables_.end()) return true;
      expanded += known->second;
    }
    const fs::path path(expanded);
    // Any ".." part refuses the name, even in "a/../b" which would stay inside. Only a whole part
    // counts, so "a..b" passes. This must look at the path before normalizing, which would fold
    // such parts away.
    for (const auto& part : path)
      if (part == "..") return true;
    // A relative name without ".." can only go down from the work folder, where the engine is
    // started.
    if (!path.is_absolute()) return false;
    const fs::path normal = path.lexically_normal();
    const auto rel = normal.lexically_relative(work_);
    // With the work folder /tmp/w, "/tmp/w/a.tex" gives "a.tex" and stays, while "/etc/x" gives
    // "../../etc/x" and leaves. An empty result means that no relative path exists between the
    // two, which counts as leaving.
    return rel.empty() || *rel.begin() == "..";
  }

 private:
  fs::path work_;
  std::map<std::string, std::string> variables_;
};

// A name in TeX's own syntax at `p`: quoted, braced, or up to a space or a brace.
std::pair<std::string_view, std::size_t> primitive_name(std::string_view text, std::size_t p) {
  p = skip_tex_spaces(text, p);
  if (p < text.size() && text[p] == '"') {
    const auto close = text.find('"', p + 1);
    // The quotes stay part of the returned name; leaves() strips them. Without a closing quote the
    // name runs to the end of the text.
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
    return {text.substr(p, end - p), end};
  }
  if (auto group = group_at(text, p)) return {group->first, group->second};
  std::size_t end = p;
  while (end < text.size() && !is_tex_space(text[end]) && text[end] != '{' && text[end] != '}') ++end;
  return {text.substr(p, end - p), end};
}

std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The step at i == size emits the last part, so "a,b" gives "a" and "b" and an empty list gives
  // one empty part.
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ',') {
      parts.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The file strings of a PDF driver special: "(...)" strings and "file=" values.
std::vector<std::string_view> special_names(std::string_view body) {
  std::vector<std::string_view> names;
  for (std::size_t p = body.find('('); p != std::string_view::npos; p = body.find('(', p + 1)) {
    const auto close = body.find(')', p + 1);
    if (close == std::string_view::npos) break;
    names.push_back(body.substr(p + 1, close - p - 1));
  }
  for (std::size_t p = body.find("file="); p != std::string_view::npos; p = body.find("file=", p + 1)) {
    // 5 is the length of "file="; the value runs to a space, a comma or a closing brace.
    std::size_t end = p + 5;
    while (end < body.size() && !is_tex_space(body[end]) && body[end] != ',' && body[end] != '}') ++end;
    names.push_back(body.substr(p + 5, end - p - 5));
  }
  return names;
}

// The names one command at `after_name` gives, and the end of what was read.
std::pair<std::vector<std::string>, std::size_t> names_of(std::string_view text, std::size_t after_name, Form form) {
  // Strings rather than views, because the folder form joins two groups into a name that exists
  // nowhere in the source.
  std::vector<std::string> names;
  std::size_t p = after_name;
  switch (form) {
    case Form::Braced:
    case Form::BracedList: {
      p = skip_options(text, p);
      if (auto group = group_at(text, p)) {
        if (form == Form::Braced) {
          names.emplace_back(group->first);
        } else {
          for (auto part : split_list(group->first)) names.emplace_back(part);
        }
        p = group->second;
      }
      break;
    }
    case Form::SecondGroup:
    case Form::FolderFile: {
      p = skip_options(text, p);
      auto first = group_at(text, p);
      if (!first) break;
      p = first->second;
      auto second = group_at(text, skip_tex_spaces(text, p));
      // The folder is checked alone, even when no second group follows, and then joined with the
      // file without adding a slash. The join matters: "." and "./x" each stay inside, but
      // together they make "../x".
      if (form == Form::FolderFile) names.emplace_back(first->first);
      if (!second) break;
      names.emplace_back(form == Form::FolderFile ? std::string(first->first) + std::string(second->first)
                                                  : std::string(second->first));
      p = second->second;
      break;
    }
    case Form::GroupOfGroups: {
      auto outer = group_at(text, skip_tex_spaces(text, p));
      if (!outer) break;
      const std::string_view inner = outer->first;
      // Positions here count within the outer group, so the end of the whole command is taken from
      // outer and not from the last inner group.
      for (std::size_t q = inner.find('{'); q != std::string_view::npos;) {
        auto group = group_at(inner, q);
        if (!group) break;
        names.emplace_back(group->first);
        q = inner.find('{', group->second);
      }
      p = outer->second;
      break;
    }
    case Form::FirstGroupAhead: {
      const auto open = text.find('{', p);
      // The brace must open within 64 bytes of the command name, or it is taken to belong to
      // something else. In "\filedump length 12{name}" it opens after 10.
      if (open == std::string_view::npos || open - p > 64) break;
      if (auto group = group_at(text, open)) {
        names.emplace_back(group->first);
        p = group->second;
      }
      break;
    }
    case Form::Primitive: {
      auto [name, end] = primitive_name(text, p);
      names.emplace_back(name);
      p = end;
      break;
    }
    case Form::OpenIn: {
      // The stream: a number or a control sequence, then an optional "=".
      p = skip_tex_spaces(text, p);
      // For "\openin5=a.tex" the digit and "=" are passed and "a.tex" is the name; a stream given
      // as "\in" is passed by its letters.
      if (p < text.size() && text[p] == '\\') {
        ++p;
        while (p < text.size() && is_ascii_letter(text[p])) ++p;
      } else {
        while (p < text.size() && is_ascii_digit(text[p])) ++p;
      }
      p = skip_tex_spaces(text, p);
      if (p < text.size() && text[p] == '=') ++p;
      auto [name, end] = primitive_name(text, p);
      names.emplace_back(name);
      p = end;
      break;
    }
    case Form::Font: {
      p = skip_tex_spaces(text, p);
      if (p < text.size() && text[p] == '\\') {
        ++p;
        while (p < text.size() && is_ascii_letter(text[p])) ++p;
      }
      p = skip_tex_spaces(text, p);
      if (p < text.size() && text[p] == '=') p = skip_tex_spaces(text, p + 1);
      auto [name, end] = primitive_name(text, p);
      // Only a name in brackets is a file; any other is a font the system looks up.
      std::string_view inner = name;
      if (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
      // Only the opening quote is gone, so the name may still end in font features and a quote;
      // leaves() cuts at the "]".
      if (!inner.empty() && inner.front() == '[') names.emplace_back(inner);
      p = end;
      break;
    }
    case Form::Special: {
      if (auto group = group_at(text, skip_tex_spaces(text, p))) {
        for (auto name : special_names(group->first)) names.emplace_back(name);
        p = group->second;
      }
      break;
    }
  }
  // The end never lies before the end of the command's name, so the caller's quote holds at least
  // the command itself.
  return {names, std::max(p, after_name)};
}

const FileCommand* file_command(std::string_view name) {
  for (const auto& command : kFileCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

// Returns the source text of the first command with a name that leaves the folder, or nothing when
// none does. Only commands in the table are looked at.
std::optional<std::string> find_outside_file_reference(std::string_view tex, const fs::path& work) {
  const NameCheck check(work);
  // The search goes on right after the backslash and not after the command's arguments, so a
  // command inside another's group is seen as well, as in "\IfFileExists{a}{\input{b}}".
  for (std::size_t p = tex.find('\\'); p != std::string_view::npos; p = tex.find('\\', p + 1)) {
    const auto name = letter_run(tex, p + 1);
    const FileCommand* command = file_command(name);
    if (command == nullptr) continue;
    const std::size_t after_name = p + 1 + name.size();
    auto [names, end] = names_of(tex, after_name, command->form);
    for (const auto& file : names) {
      if (!check.leaves(file)) continue;
      std::string shown(tex.substr(p, end - p));
      if (shown.size() > kShownBytes) {
        // The cut steps back while it would fall inside a UTF-8 character: if a two-byte character
        // fills bytes 199 and 200, the text is cut at 199. Reading shown[cut] is in range because
        // the text is longer than the limit.
        std::size_t cut = kShownBytes;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + "\xE2\x80\xA6";
      }
      return shown;
    }
  }
  return std::nullopt;
}

// Inserts the command unchanged, so the text from find_outside_file_reference arrives with its
// backslash and already shortened.
std::string outside_file_message(std::string_view command) {
  return fmt::format(
      "LaTeX compilation refused: {} names a file outside the document's folder. A preview reads only the "
      "document's own pictures and the TeX installation's files.",
      command);
}

}  // namespace papyrel::latex
