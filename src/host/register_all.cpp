#include "host/register_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>


#include "kernel/command_registry.h"
#include "kernel/shell_commands.h"
#include "commands/ask_context/chat_session_commands.h"
#include "documents/document_assets.h"
#include "commands/documents/document_commands.h"
#include "commands/docx/docx_commands.h"
#include "commands/desktop/desktop_commands.h"
#include "commands/embedding/embedding_commands.h"
#include "commands/feedback/feedback_commands.h"
#include "commands/import_tasks/task_commands.h"
#include "commands/latex/latex_commands.h"
#include "commands/library/library_commands.h"
#include "commands/llm/llm_commands.h"
#include "commands/scholarly/scholarly_commands.h"
#include "commands/downloads/web_download_commands.h"
#include "commands/pdf/enrichment/enrichment_commands.h"
#include "commands/pdf/import_commands.h"
#include "commands/pdf/viewer/viewer_commands.h"
#include "commands/pdf_document_import/pdf_document_import_commands.h"
#include "commands/search/search_commands.h"
#include "commands/caches/cache_commands.h"
#include "commands/writing_assistant/gec_commands.h"

namespace papyrel::app {

void register_all_commands(CommandRegistry& r) {
  register_shell_commands(r);
  commands::library::register_library_lifecycle_commands(r);
  commands::library::register_paper_library_commands(r);
  commands::register_vector_db_chunk_commands(r);
  commands::pdf::register_pdf_import_commands(r);
  commands::pdf_document_import::register_pdf_document_import_commands(r);
  commands::import_tasks::register_import_task_commands(r);
  commands::embedding::register_embedding_commands(r);
  commands::search::register_search_commands(r);
  commands::llm::register_llm_commands(r);
  commands::ask_context::register_chat_session_commands(r);
  commands::register_llm_call_stats_commands(r);
  commands::register_llm_call_log_commands(r);
  commands::writing_assistant::register_writing_assistant_commands(r);
  commands::documents::register_document_commands(r);
  commands::pdf::register_file_read_commands(r);
  commands::pdf::register_pdf_viewer_commands(r);
  commands::register_desktop_shell_commands(r);
  commands::register_reference_manager_commands(r);
  commands::openalex_search::register_web_download_commands(r);
  commands::openalex::register_openalex_commands(r);
  commands::pubmed::register_pubmed_commands(r);
  commands::enrichment::register_enrichment_commands(r);
  commands::latex::register_latex_commands(r);
  commands::register_cold_start_file_commands(r);
  commands::register_writing_assist_store_commands(r);
  commands::register_writing_search_cache_commands(r);
  commands::register_feedback_log_commands(r);
  commands::register_feedback_submit_commands(r);
  commands::docx::register_docx_commands(r);
  // Pictures of an imported Word file become assets of the writing document.
  commands::docx_read::register_docx_read_commands(
      r, [](const std::string& document_id, const std::string& file_name, std::string_view bytes) {
        return commands::documents::save_document_asset_bytes(document_id, file_name, bytes);
      });
}

void require_sound_command_table(const CommandRegistry& registry, int fd) {
  auto sound = registry.check();
  if (sound) return;
  const std::string message = fmt::format("Failed to build the command table: {}\n", sound.error());
  std::string_view text = message;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  std::_Exit(101);  // the exit code of every fatal start-up error
}

std::string command_list_text(const CommandRegistry& registry) {
  std::string text;
  for (const CommandListing& command : registry.list())
    text += fmt::format("{} {}\n", command.name, mode_name(command.mode));
  return text;
}

}  // namespace papyrel::app
