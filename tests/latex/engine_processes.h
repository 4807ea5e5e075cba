// Finding the TeX engine's processes from a test: the engine runs in a work folder below the
// temporary folder the test gives the host, so a process whose working folder lies there is one of
// the engine's (latexmk, xelatex and what they start).
#pragma once

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// True once no process works below `dir`, looking for at most `limit`.
inline bool no_process_working_below_within(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (processes_working_below(dir).empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A killed engine may still be on its way out for a moment; three seconds at most.
inline bool no_process_working_below_soon(const std::filesystem::path& dir) {
  return no_process_working_below_within(dir, std::chrono::seconds(3));
}

// Waits (at most 30 s) until the engine runs below `tmp`.
inline bool wait_for_engine(const std::filesystem::path& tmp) {
  for (int i = 0; i < 1500; ++i) {
    if (!processes_working_below(tmp).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace papyrel::latex
