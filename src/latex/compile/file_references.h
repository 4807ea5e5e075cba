// The check of the file names a document's text hands the TeX engine, made before the engine runs.
// TeX's paranoid mode refuses an absolute or parent name as written, but TeX expands "~" and
// "$VAR" in a name only after that test ("\input{~/x}", "\input $SELFAUTOPARENT/home/me/x"), and
// XeTeX's pictures and PDF pages ("\XeTeXpicfile", "\XeTeXpdffile", the graphics driver under
// "\includegraphics") and the PDF driver's specials are read without it. So every name the text
// gives to a command that reads a file is expanded as TeX would ("~" and the variables of the
// engine's environment into the work folder; "~user" and any other variable are taken for a place
// elsewhere) and refused when it then names a place outside the work folder: an absolute path
// elsewhere or a path through a parent folder.
//
// The whole text is looked at, comments and verbatim text included: catcodes can turn either into
// running code. A name a document builds with its own macros is out of this check's sight; the
// engine's confinement (engine_sandbox.h) holds for those.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace papyrel::latex {

// The first command of `tex` that names a file outside `work`, as written ("\input{~/secret.tex}",
// cut to 200 bytes); nothing when every name stays inside.
std::optional<std::string> find_outside_file_reference(std::string_view tex, const std::filesystem::path& work);

// The compile's answer to such a command: "LaTeX compilation refused: {command} names a file
// outside the document's folder. ..."
std::string outside_file_message(std::string_view command);

}  // namespace papyrel::latex
