// The commands that the repair passes must keep whole. Several passes split a command that begins
// with a Greek letter or a symbol name from letters glued to it ('\alphai' -> '\alpha_{i}',
// '\mum' -> '\mu m'); they must not do so when the whole name is a real command. A name is real
// when the document defines it ('\newcommand{\betavec}{...}', '\def\SigmaK{...}'), when a class,
// package or file the document loads mentions it ('\numprint' of numprint, '\zetaup' of newtxmath),
// or when it belongs to TeX itself: an engine primitive or a LaTeX kernel command ('\number',
// '\numexpr', '\multicolumn'). TeX Live answers the last two (package_commands.h); a short
// built-in list holds the primitives and kernel commands that matter when TeX Live is absent.
//
// When the document loads something TeX Live does not have (a local class, a '\input{macros}'),
// what that file defines is unknown: then no longer name is split at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "latex/sanitize/package_commands.h"

namespace papyrel::latex {

class KnownCommands {
 public:
  explicit KnownCommands(std::string_view text);

  // True when `name` (without the backslash) is a command to keep whole. A name with "@" in it is
  // an internal macro of package code and is always kept.
  bool contains(std::string_view name) const;

  // True when `name` is known, or when the document loads files whose commands are unknown.
  bool maybe_defined(std::string_view name) const;

  // True when the document itself defines `name`.
  bool defined_by_document(std::string_view name) const;

  // True when the command written at `backslash` (a backslash followed by ASCII letters, and "@"
  // when `with_at` is set), whose first `matched_letters` letters a pass has matched, must stay
  // whole: its whole name is at least that long and is known, or the document loads files whose
  // commands are unknown.
  bool keeps_whole_name(std::string_view text, std::size_t backslash, std::size_t matched_letters,
                    bool with_at = false) const;

 private:
  std::unordered_set<std::string> defined_;
  LoadedCommands loaded_;
};

// True for a name of the built-in list alone.
bool is_builtin_known_command(std::string_view name);

// The names `text` defines: "\newcommand", "\renewcommand", "\providecommand",
// "\DeclareRobustCommand", "\DeclareMathOperator", the document-command forms, "\def" and its
// relatives, "\let", the register and font allocations, "\csname ...\endcsname", counters and
// theorems ("thex"), environments and "\newif" switches.
std::unordered_set<std::string> names_defined_by(std::string_view text);

}  // namespace papyrel::latex
