// A scripted stand-in for the TeX engine. The script keeps a run counter in its plan folder and,
// for run N, records its arguments, environment, working folder, niceness, process id, parent and
// group, standard input and main.tex, then sleeps, prints, writes main.log and main.pdf and exits
// as the plan's files N.sleep, N.stdout, N.stderr, N.log, N.pdf and N.exit say (a missing file:
// nothing, exit 0).
// It is installed under the name the engine search looks for: "tectonic" in a resources folder's
// "bin", or "latexmk" / "xelatex" in a folder put on PATH. While it exists, the engine's
// confinement lets runs write its plan folder and read /proc (the in-process seam of
// engine_sandbox.h); a host started as another process confines it like any engine.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "latex/compile/engine_sandbox.h"
#include "support/eventually.h"
#include "support/process_groups.h"
#include "support/temp_dir.h"

namespace papyrel::latex {

namespace fs = std::filesystem;

class FakeEngine {
 public:
  // Writes the script to `path` (its folder is created) and uses `plan` for its instructions.
  FakeEngine(const fs::path& path, const fs::path& plan) : path_(path), plan_(plan) {
    fs::create_directories(plan_);
    testing::write_text(path_, script());
    ::chmod(path_.c_str(), 0755);
    std::lock_guard lock(plans_mutex());
    plans().push_back(plan_);
    set_engine_folders_for_tests({"/proc"}, plans());
  }
  ~FakeEngine() {
    std::lock_guard lock(plans_mutex());
    auto& all = plans();
    all.erase(std::find(all.begin(), all.end(), plan_));
    set_engine_folders_for_tests(all.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{"/proc"}, all);
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const fs::path& path() const { return path_; }
  const fs::path& plan() const { return plan_; }

  void set(int run, const std::string& what, const std::string& content) {
    testing::write_text(plan_ / (std::to_string(run) + "." + what), content);
  }
  int runs() const {
    const auto text = testing::read_text(plan_ / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string recorded(int run, const std::string& what) const {
    return testing::read_text(plan_ / (what + "." + std::to_string(run)));
  }
  // Waits until run `run` has started (false only after the generous limit of support/eventually.h).
  bool wait_started(int run) const {
    return testing::eventually(
        [&] { return runs() >= run && fs::exists(plan_ / ("started." + std::to_string(run))); });
  }

 private:
  std::string script() const {
    return "#!/bin/bash\n"
           "plan='" + plan_.string() + "'\n"
           "n=$(( $(cat \"$plan/count\" 2>/dev/null || echo 0) + 1 ))\n"
           "echo -n $n > \"$plan/count\"\n"
           "printf '%s\\n' \"$@\" > \"$plan/args.$n\"\n"
           "env > \"$plan/env.$n\"\n"
           "pwd > \"$plan/cwd.$n\"\n"
           "nice > \"$plan/nice.$n\"\n"
           "echo -n $$ > \"$plan/pid.$n\"\n"
           "echo -n $PPID > \"$plan/ppid.$n\"\n"
           "cut -d' ' -f5 /proc/$$/stat > \"$plan/pgid.$n\"\n"
           "readlink /proc/$$/fd/0 > \"$plan/stdin.$n\"\n"
           "cp main.tex \"$plan/main.$n\" 2>/dev/null\n"
           "touch \"$plan/started.$n\"\n"
           "[ -f \"$plan/$n.sleep\" ] && sleep \"$(cat \"$plan/$n.sleep\")\"\n"
           "[ -f \"$plan/$n.stdout\" ] && cat \"$plan/$n.stdout\"\n"
           "[ -f \"$plan/$n.stderr\" ] && cat \"$plan/$n.stderr\" >&2\n"
           "[ -f \"$plan/$n.log\" ] && cp \"$plan/$n.log\" main.log\n"
           "[ -f \"$plan/$n.pdf\" ] && cp \"$plan/$n.pdf\" main.pdf\n"
           "exit $(cat \"$plan/$n.exit\" 2>/dev/null || echo 0)\n";
  }

  static std::mutex& plans_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<fs::path>& plans() {
    static std::vector<fs::path> all;
    return all;
  }

  fs::path path_;
  fs::path plan_;
};

// A killed process may still be on its way out for a moment: true once the group has no running
// member. The tests give their engines sleeps far longer than this wait, so a group that ends was
// killed.
inline bool group_ends_soon(int group) {
  return testing::eventually([&] { return testing::live_group_members(group) == 0; });
}

}  // namespace papyrel::latex
