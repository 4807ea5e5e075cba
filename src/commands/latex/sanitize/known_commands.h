// The commands that the repair passes must keep whole. Several passes split a command that begins
// with a Greek letter or a symbol name from letters glued to it ('\alphai' -> '\alpha_{i}',
// '\mum' -> '\mu m'); they must not do so when the whole name is a real command ('\multicolumn',
// '\thetable', '\leqslant', '\pmod'), nor for a command the document defines itself
// ('\newcommand{\betavec}{...}'). Only names that begin with one of those prefixes matter, so the
// built-in list holds exactly the widely used commands of TeX, LaTeX and common packages that do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace papyrel::commands::latex {

class KnownCommands {
 public:
  // The built-in names plus every name `text` defines (\newcommand, \renewcommand,
  // \providecommand, \DeclareRobustCommand, \DeclareMathOperator, the document-command forms,
  // \def and its relatives, \let).
  explicit KnownCommands(std::string_view text);

  // True when `name` (without the backslash) is a command to keep whole. A name with "@" in it
  // is an internal macro of package code and is always kept.
  bool contains(std::string_view name) const;

  // True when the command written at `backslash` (a backslash followed by ASCII letters, and "@"
  // when `with_at` is set) is longer than `matched_letters` letters and its whole name is known:
  // then a pass that matched only its first `matched_letters` letters must leave it alone.
  bool keeps_longer(std::string_view text, std::size_t backslash, std::size_t matched_letters,
                    bool with_at = false) const;

 private:
  std::unordered_set<std::string> defined_;
};

// True for a name of the built-in list alone.
bool is_builtin_known_command(std::string_view name);

}  // namespace papyrel::commands::latex
