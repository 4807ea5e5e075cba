// What one run of the TeX engine may reach. A document can come from someone else, so the engine
// reads only the compile's work folder and the TeX installation's own files, and writes only in
// the work folder. Three layers, each of which holds without the others for what it covers:
//
// - TeX's own file-name rules in paranoid mode for reading and writing ("openin_any" and
//   "openout_any" = p: no absolute name, no parent folder, no hidden file written), set both in
//   the environment and in a texmf.cnf of our own that the engine reads first (TEXMFCNF names its
//   folder, then the installation's).
// - An environment of our making: HOME, TMPDIR, the user's TeX trees (TEXMFHOME, TEXMFVAR,
//   TEXMFCONFIG) and the XDG folders point into the work folder, so a name that TeX expands ("~/x",
//   "$HOME/x") lands there; nothing else of the host's environment reaches the engine but PATH and
//   the locale (and a Tectonic cache folder).
// - The kernel's file confinement (Landlock) of the engine and everything it starts, where the
//   system offers it: the system's programs and libraries, the TeX trees, fonts and their
//   configuration may be read, the work folder (and /dev/null) written; every other file is out of
//   reach, however a document builds the name. The compile's check of the file names a document
//   writes out (file_references.h) stands in front of all three.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "latex/compile/engine_location.h"
#include "utils/process.h"
#include "utils/result.h"

namespace papyrel::latex {

struct EngineSandbox {
  // The engine's whole environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  utils::ProcessOptions::FileConfinement files;
};

// Writes the texmf.cnf of the run into the work folder and answers the run's environment and
// confinement. The error is the system's message for the texmf.cnf write.
Result<EngineSandbox> prepare_engine_sandbox(const TexEngine& engine, const std::filesystem::path& work,
                                             const std::optional<std::filesystem::path>& cache_dir);

// The variables TeX may expand in a file name that the engine's environment sets, with their
// values for this work folder (HOME, TEXMFHOME, TMPDIR, ...).
std::map<std::string, std::string> engine_path_variables(const std::filesystem::path& work);

// Tests run scripted engines that keep records in a folder of the test and look at their own
// process in /proc; these folders are added to what every run may read and write. Empty by default.
void set_engine_folders_for_tests(std::vector<std::filesystem::path> readable,
                                  std::vector<std::filesystem::path> writable);

}  // namespace papyrel::latex
