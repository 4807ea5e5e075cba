// Desktop stand-ins for tests: environment variables set for a scope, and fake clipboard tools
// (`xclip`, `wl-copy`) that record their arguments and input the way the real ones are called.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace papyrel::testing {

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes executable `xclip` and `wl-copy` scripts into `bin_dir`. Each writes its arguments to
// <log_dir>/<tool>.args and its input to <log_dir>/<tool>.data, then fails with the text of
// FAKE_CLIP_FAIL when that is set, else leaves a background child holding its output (as the
// real tools do while they serve the clipboard) and exits 0.
void write_fake_clipboard_tools(const std::filesystem::path& bin_dir, const std::filesystem::path& log_dir);

}  // namespace papyrel::testing
