// Looking at processes from a test through /proc: a process group, to see that a kill reached
// every member; a process and everything below it (the host and its PDF workers).
#pragma once

#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace papyrel::testing {

// The processes of the group that run (zombies, which run nothing, do not count).
inline int live_group_members(int group) {
  int members = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
        state != 'Z' && state != 'X')
      ++members;
  }
  return members;
}

// The process and every process below it.
inline std::set<int> process_tree(int pid) {
  std::set<int> tree{pid};
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    const std::string tasks = "/proc/" + std::to_string(p) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + e->d_name + "/children");
      for (int child; children >> child;)
        if (tree.insert(child).second) todo.push_back(child);
    }
    ::closedir(dir);
  }
  return tree;
}

// Whether the process runs (one that ended, reaped or not, does not).
inline bool process_runs(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c", &state) == 1 && state != 'Z' && state != 'X';
}

// The name the process gave itself (its 15-byte command name).
inline std::string process_name(int pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace papyrel::testing
