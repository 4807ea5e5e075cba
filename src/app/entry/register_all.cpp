/*
 * Fills one command registry by handing the same reference to a registration function for each
 * command group, so a new group is reachable through this path only once its function is called
 * here. Nothing is returned or checked between the calls. The document-reading group alone takes a
 * second argument, left empty here.
 */
#include "app/entry/register_all.h"

#include "app/command_registry.h"
#include "app/shell_commands.h"
#include "commands/docx_read/read.h"
#include "commands/embedding/generate_embeddings.h"
#include "commands/import_tasks/task_commands.h"
#include "commands/library/library_commands.h"
#include "commands/library/lifecycle.h"
#include "commands/pdf/import_commands.h"
#include "commands/search/search_commands.h"
#include "commands/vector_db_chunks.h"

namespace papyrel::app {

void register_all_commands(CommandRegistry& r) {
  register_shell_commands(r);
  commands::library::register_library_lifecycle_commands(r);
  commands::library::register_paper_library_commands(r);
  commands::register_vector_db_chunk_commands(r);
  commands::pdf::register_pdf_import_commands(r);
  commands::import_tasks::register_import_task_commands(r);
  commands::embedding::register_embedding_commands(r);
  commands::search::register_search_commands(r);
  // Imported pictures are stored through the writing documents' asset store; without one they are
  // reported as not saved.
  commands::docx_read::register_docx_read_commands(r, {});
}

}  // namespace papyrel::app
