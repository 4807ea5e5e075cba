#include "utils/desktop_open.h"

#include <string>

#include "utils/process.h"

namespace papyrel::utils {

namespace {

// Long enough for xdg-open to find the handler and fail, short enough to answer the user quickly.
constexpr std::chrono::seconds kOpenerWatch{2};

// The exit codes xdg-open documents.
const char* opener_exit_meaning(int code) {
  switch (code) {
    case 1: return "error in command line syntax";
    case 2: return "the file does not exist";
    case 3: return "a required tool could not be found";
    case 4: return "the action failed";
    default: return "unexpected failure";
  }
}

}  // namespace

Status open_with_desktop_handler(std::string_view target) {
  if (!target.empty() && target.front() == '-') return Errf("xdg-open failed: not a URL or an absolute path: {}", target);
  PAPYREL_TRY(const DetachedStart start, start_detached({"xdg-open", std::string(target)}, kOpenerWatch));
  if (!start.ended || start.ended->success()) return Ok();
  if (start.ended->signal != 0) return Errf("xdg-open failed: killed by signal {}", start.ended->signal);
  return Errf("xdg-open failed: exit status {} ({})", start.ended->exit_code,
              opener_exit_meaning(start.ended->exit_code));
}

}  // namespace papyrel::utils
