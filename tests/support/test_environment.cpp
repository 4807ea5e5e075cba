/*
 * Walks the process environment, removes variables by name and sets the flag that turns .env
 * reading off.
 */
#include "support/test_environment.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/env_files.h"

extern char** environ;

namespace papyrel::testing {

bool is_key_variable(std::string_view name) {
  if (name == "NCBI_EMAIL") return true;
  for (std::string_view suffix : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"})
    if (name.ends_with(suffix)) return true;
  return false;
}

void scrub_test_environment() {
  // Names are copied out first and unset after the walk, because unsetenv may shift environ under
  // the loop and free the text the views point to.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (is_key_variable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  ::setenv(kernel::kSkipEnvFilesVariable, "1", 1);
}

}  // namespace papyrel::testing
