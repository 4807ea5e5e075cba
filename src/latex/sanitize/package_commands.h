// The command names TeX Live gives a document: the LaTeX format itself (latex.ltx and the files it
// inputs, which hold the kernel commands and, through expl3, the name of every engine primitive),
// and each class, package and input file the document loads, together with what those load in
// turn. The text passes ask it before they split a command name into a shorter command and text:
// a name any of these files mentions is a real command of the document and stays whole.
//
// Files are found with kpsewhich (run through the one child-process runner, one call for a batch
// of names) and read once per process; every answer is kept for the life of the process behind
// one lock, so only the first document that loads a package pays for reading it. Without
// kpsewhich nothing is found, and a document that loads anything is then "unresolved".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace papyrel::latex {

using CommandNames = std::unordered_set<std::string>;

struct LoadedCommands {
  // The format's names first, then those of each file the document loads (and they load).
  std::vector<std::shared_ptr<const CommandNames>> sets;
  // The document loads a class, package or file that TeX Live does not have (a local file, or a
  // name TeX Live does not know): what it defines cannot be known.
  bool unresolved = false;

  bool contains(std::string_view name) const;
};

// What TeX Live provides to `document` (its preamble and body; comments are ignored).
LoadedCommands commands_loaded_by(std::string_view document);

// The files a text loads, with the extension TeX gives them: "\documentclass{article}" ->
// "article.cls", "\usepackage{a,b}" -> "a.sty", "b.sty", "\input{x}" -> "x.tex", "\input x.ltx"
// -> "x.ltx". Names built from macros are left out.
std::vector<std::string> files_loaded_by(std::string_view text);

// Every command name `text` mentions ("\name", "\csname name\endcsname"), the counter macros of
// "\newcounter{x}" and "\newtheorem{x}" ("thex"), the "\endx" of "\newenvironment{x}" and the
// switches of "\newif\ifx" ("xtrue", "xfalse").
CommandNames command_names_in(std::string_view text);

}  // namespace papyrel::latex
