/*
 * Fills one command registry from the parts of the program and then reads it back in two ways: as
 * a check that can end the process and as a plain text listing. register_all_commands reports
 * nothing itself, so require_sound_command_table has to run after it on the same registry for a
 * bad table to be noticed.
 */
#include "host/register_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "ask_context_db/commands.h"
#include "caches/commands.h"
#include "desktop/commands.h"
#include "documents/commands.h"
#include "docx/commands.h"
#include "downloads/commands.h"
#include "feedback/commands.h"
#include "grammar/commands.h"
#include "import/commands.h"
#include "kernel/command_registry.h"
#include "kernel/commands.h"
#include "latex/commands.h"
#include "library/commands.h"
#include "llm/commands.h"
#include "scholarly/commands.h"
#include "search/commands.h"
#include "stories_db/commands.h"

namespace papyrel::host {

void register_all_commands(CommandRegistry& r) {
  kernel::register_kernel_commands(r);
  library::register_library_commands(r);
  search::register_search_commands(r);
  stories_db::register_stories_db_commands(r);
  documents::register_documents_commands(r);
  ask_context_db::register_ask_context_db_commands(r);
  grammar::register_grammar_commands(r);
  latex::register_latex_commands(r);
  docx::register_docx_commands(r);
  desktop::register_desktop_commands(r);
  caches::register_caches_commands(r);
  llm::register_llm_commands(r);
  feedback::register_feedback_commands(r);
  scholarly::register_scholarly_commands(r);
  downloads::register_downloads_commands(r);
  import::register_import_commands(r);
}

void require_sound_command_table(const CommandRegistry& registry, int fd) {
  auto sound = registry.check();
  if (sound) return;
  const std::string message = fmt::format("Failed to build the command table: {}\n", sound.error());
  std::string_view text = message;
  // write may take only part of the text: if it takes 20 of 70 bytes, the next call starts at byte
  // 20. An interrupted call is repeated; another error or a zero result drops the rest, and the
  // process still ends below.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // _Exit runs no static destructors or atexit handlers.
  std::_Exit(101);  // the exit code of every fatal start-up error
}

std::string command_list_text(const CommandRegistry& registry) {
  std::string text;
  for (const kernel::CommandListing& command : registry.list())
    text += fmt::format("{} {}\n", command.name, kernel::mode_name(command.mode));
  return text;
}

}  // namespace papyrel::host
