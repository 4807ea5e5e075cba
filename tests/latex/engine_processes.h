// Finding the TeX engine's processes from a test: the engine runs in a work folder below the
// temporary folder the test gives the host, so a process whose working folder lies there is one of
// the engine's (latexmk, xelatex and what they start).
#pragma once

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace papyrel::latex {

// Processes whose working folder lies below `dir`.
inline std::vector<int> processes_working_below(const std::filesystem::path& dir) {
  std::vector<int> found;
  const std::string prefix = dir.string() + "/";
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(std::filesystem::path("/proc") / name / "cwd", ec);
    if (!ec && cwd.string().rfind(prefix, 0) == 0) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

// A killed engine may still be on its way out for a moment: true once no process works below
// `dir`. The tests that ask compile documents that never end by themselves, so an engine that
// goes was ended.
inline bool no_process_working_below_soon(const std::filesystem::path& dir) {
  return testing::eventually([&] { return processes_working_below(dir).empty(); });
}

// Waits until the engine runs below `tmp`.
inline bool wait_for_engine(const std::filesystem::path& tmp) {
  return testing::eventually([&] { return !processes_working_below(tmp).empty(); });
}

}  // namespace papyrel::latex
