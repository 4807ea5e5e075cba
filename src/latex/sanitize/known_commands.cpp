/*
 * Decides whether a command name has to stay in one piece, from three sources: a constant list,
 * the names the document defines, and the names that its loaded files bring in. The constructor
 * gathers the last two from the text once, and the queries afterwards only read them. An object
 * therefore describes the text it was built from, and definitions added later need a new object.
 * When the loaded files could not all be resolved, the cautious queries answer yes for names they
 * do not know, while `contains` still reports only what is known.
 */
#include "latex/sanitize/known_commands.h"

#include "latex/sanitize/latex_scan.h"
#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_letter;

namespace {

// Primitives and kernel commands that begin with a Greek name (alpha ... Omega), with "mu", "cdot"
// or "times", with one of neq, leq, geq, subseteq, supseteq, approx, equiv, notin, pm and sim, or
// with "mathrm"; and common package commands of that kind. TeX Live's own files add the rest.
constexpr std::string_view kBuiltin[] = {
    // TeX and e-TeX primitives, plain macros
    "multiply", "multispan", "null", "nullfont", "number", "numexpr", "nulldelimiterspace", "leqno",
    "leqalignno", "pmatrix", "pmod", "pmb", "muskip", "muskipdef", "mutoglue", "muexpr", "phantom",
    "mathrel", "mathrm", "mathrmfamily",
    // LaTeX kernel
    "multicolumn", "multiput", "numberline", "thetable", "picture", "nulldelimiterspace",
    // amsmath, amssymb, mathtools
    "numberwithin", "thetag", "multimap", "multlinegap", "multlinetaggap", "cdots", "cdotp", "leqq",
    "leqslant", "geqq", "geqslant", "subseteqq", "supseteqq", "approxeq", "simeq", "pitchfork",
    // packages: multirow, siunitx, numprint, pifont, tikz, bibliography styles
    "multirow", "multirowsetup", "num", "numlist", "numrange", "numproduct", "numprint", "Pisymbol", "Piline",
    "Pifill", "pic", "etal", "etalchar", "multido"};

// Commands whose next control sequence (optionally in braces, after "*") is the name they define.
constexpr std::string_view kDefiners[] = {
    "newcommand", "renewcommand", "providecommand", "DeclareRobustCommand", "DeclareMathOperator",
    "NewDocumentCommand", "RenewDocumentCommand", "ProvideDocumentCommand", "DeclareDocumentCommand",
    "NewExpandableDocumentCommand", "newrobustcmd", "renewrobustcmd", "providerobustcmd",
    "DeclarePairedDelimiter", "DeclarePairedDelimiterX", "DeclareMathSymbol", "DeclareTextCommand",
    "DeclareTextSymbol", "def", "gdef", "edef", "xdef", "let", "glet", "newlength", "newsavebox",
    "newcount", "newdimen", "newskip", "newmuskip", "newtoks", "newbox", "chardef", "mathchardef",
    "countdef", "dimendef", "skipdef", "toksdef", "font", "DeclareSymbolFont", "newfam"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  for (auto entry : list)
    if (entry == name) return true;
  return false;
}

// "@" counts as a letter in package code, where names such as "\my@cmd" are one command, but not
// in ordinary document text; hence the switch.
bool is_name_char(char c, bool with_at) { return is_ascii_letter(c) || (with_at && c == '@'); }

// Gives an empty view when no name starts here, as after the backslash of "\%". `pos` may equal
// the text size but must not exceed it, since substr would throw.
std::string_view name_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_name_char(text[end], true)) ++end;
  return text.substr(pos, end - pos);
}

// A cheap look for anything that could load a file.
bool may_load_files(std::string_view text) {
  // A plain substring search, so "\include" also hits "\includegraphics". A hit only decides that
  // commands_loaded_by gets the text instead of an empty one.
  for (std::string_view word : {"\\documentclass", "\\usepackage", "\\RequirePackage", "\\input", "\\include",
                                "\\LoadClass"})
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool is_builtin_known_command(std::string_view name) { return listed(kBuiltin, name); }

// Visits the backslashes one by one instead of jumping over definitions, so a definition inside
// another's body is found too: "\newcommand{\foo}{\def\bar{x}}" yields "foo" and "bar". Comments
// are removed first, so a commented-out definition does not count. Names are stored as copies
// because `text` dies with the call.
std::unordered_set<std::string> names_defined_by(std::string_view input) {
  std::unordered_set<std::string> names;
  const std::string text = without_comments(input);
  const std::string_view t = text;
  for (std::size_t pos = t.find('\\'); pos != std::string_view::npos; pos = t.find('\\', pos + 1)) {
    // In "\\def" the second backslash belongs to a line break, and "def" is just a word behind it.
    if (is_escaped_backslash(t, pos)) continue;
    const auto command = name_at(t, pos + 1);
    if (command.empty()) continue;
    std::size_t p = pos + 1 + command.size();
    auto skip = [&] {
      while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r' || t[p] == '*')) ++p;
    };
    if (listed(kDefiners, command)) {
      skip();
      // The brace is optional: "\newcommand*{\foo}" and "\newcommand\foo" both end up with `p` on
      // the backslash of the defined name.
      if (p < t.size() && t[p] == '{') {
        ++p;
        skip();
      }
      if (p + 1 < t.size() && t[p] == '\\') {
        const auto name = name_at(t, p + 1);
        if (!name.empty()) names.emplace(name);
      }
      continue;
    }
    if (command == "csname") {
      skip();
      const auto name = name_at(t, p);
      // The name must run straight into "\endcsname" (10 characters); one assembled from further
      // commands has no fixed spelling to record.
      if (!name.empty() && t.substr(p + name.size()).substr(0, 10) == "\\endcsname") names.emplace(name);
      continue;
    }
    const bool counter = command == "newcounter" || command == "newtheorem";
    const bool environment =
        command == "newenvironment" || command == "renewenvironment" || command == "NewDocumentEnvironment";
    if (counter || environment || command == "@namedef" || command == "csdef") {
      skip();
      if (p >= t.size() || t[p] != '{') continue;
      const auto name = name_at(t, p + 1);
      if (name.empty()) continue;
      if (counter) {
        // LaTeX prints a counter through "\the<name>", so "\newcounter{step}" defines "\thestep";
        // a theorem gets such a command as well.
        names.emplace("the" + std::string(name));
      } else {
        names.emplace(name);
        // LaTeX stores an environment as two commands, "\foo" for its start and "\endfoo" for its
        // end.
        if (environment) names.emplace("end" + std::string(name));
      }
      continue;
    }
    if (command == "newif") {
      skip();
      // "\newif\ifdraft" creates three commands: "\ifdraft", "\drafttrue" and "\draftfalse".
      if (t.substr(p).substr(0, 3) == "\\if") {
        const auto flag = name_at(t, p + 3);
        if (!flag.empty()) {
          names.emplace("if" + std::string(flag));
          names.emplace(std::string(flag) + "true");
          names.emplace(std::string(flag) + "false");
        }
      }
    }
  }
  return names;
}

KnownCommands::KnownCommands(std::string_view text)
    : defined_(names_defined_by(text)), loaded_(commands_loaded_by(may_load_files(text) ? text : std::string_view())) {}

bool KnownCommands::contains(std::string_view name) const {
  if (name.find('@') != std::string_view::npos) return true;
  return is_builtin_known_command(name) || defined_by_document(name) || loaded_.contains(name);
}

bool KnownCommands::maybe_defined(std::string_view name) const { return loaded_.unresolved || contains(name); }

bool KnownCommands::defined_by_document(std::string_view name) const { return defined_.count(std::string(name)) > 0; }

// For "\alphai" with 5 matched letters the whole name has 6, so the answer depends on whether
// "alphai" is known; if not, the pass may split it. With unresolved files the answer is true even
// when the name is exactly as long as the match.
bool KnownCommands::keeps_whole_name(std::string_view text, std::size_t backslash, std::size_t matched_letters,
                                 bool with_at) const {
  std::size_t end = backslash + 1;
  while (end < text.size() && is_name_char(text[end], with_at)) ++end;
  const std::size_t length = end - backslash - 1;
  if (length < matched_letters) return false;
  return loaded_.unresolved || contains(text.substr(backslash + 1, length));
}

}  // namespace papyrel::latex
