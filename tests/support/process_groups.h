// Looking at a process group from a test through /proc, to see that a kill reached every member.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace papyrel::testing
