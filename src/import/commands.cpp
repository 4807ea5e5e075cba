/*
 * Binds the import's command names to their handlers and to the arguments each one takes, then
 * completes the follow-up steps that an import calls. The handlers live in other parts of the
 * import; here a command gets its name, its sync or async mode, its argument names and, for some,
 * a mark that it waits on the network. The follow-ups are edited as a copy and put back whole, so
 * that steps installed elsewhere are kept.
 */
#include "import/commands.h"

#include "figures/figure_jobs.h"
#include "import/cold_start_files.h"
#include "import/enrichment/enrichment.h"
#include "import/generate_embeddings.h"
#include "import/library/library_maintenance.h"
#include "import/library/web_downloads_dir.h"
#include "import/pdf/file_reads.h"
#include "import/pdf/folder_import.h"
#include "import/pdf/import_follow_ups.h"
#include "import/pdf/pdf_commands.h"
#include "import/pdf_document/pdf_document_import.h"
#include "import/tasks/background_import.h"
#include "import/vector_db_chunks.h"
#include "kernel/command_registry.h"
#include "metadata/pdf_title.h"

namespace papyrel::import {

void register_import_commands(kernel::CommandRegistry& r) {
  // Argument binders stand in the order of the handler's parameters, and the quoted names are
  // those a caller sends. For example, manual_enrich_library_openalex(std::string,
  // std::optional<bool>) is bound by arg "libraryName" and then opt "allEntries". A parameter
  // added, moved or retyped in a handler needs the same change here.
  r.async("import_pdf_directory_complete", &import_pdf_directory_complete, kernel::with_app(),
          kernel::arg<std::string>("directoryPath"), kernel::arg<std::string>("documentIdPrefix"),
          kernel::opt<std::string>("libraryName"), kernel::opt<std::string>("taskId"));
  r.async("import_pdf_directory", &import_pdf_directory_command, kernel::arg<std::string>("directoryPath"),
          kernel::arg<std::string>("documentIdPrefix"));
  r.async("scan_pdf_directory", &scan_pdf_directory_command, kernel::arg<std::string>("path"));
  r.async("parse_pdf", &parse_pdf_command, kernel::arg<std::string>("filePath"));
  // Takes the pages themselves and not a file path, so the caller must already have the page text.
  r.async("chunk_pdf_pages", &chunk_pdf_pages_command, kernel::arg<std::vector<chunking::PDFPage>>("pages"),
          kernel::arg<std::string>("documentId"), kernel::opt<chunking::ChunkingOptions>("options"));
  r.async("read_pdf_citation_metadata", &read_pdf_citation_metadata_command, kernel::arg<std::string>("filePath"));
  r.async("debug_search_pdf_text", &debug_search_pdf_text_command, kernel::arg<std::string>("filePath"),
          kernel::arg<std::string>("searchTerm"));
  // These two are defined with r.sync, unlike the PDF commands around them; the mode also shows in
  // the output of command_list_text.
  r.sync("read_file_as_base64", &read_file_as_base64, kernel::arg<std::string>("path"));
  r.sync("read_user_picked_image_as_base64", &read_user_picked_image_as_base64, kernel::arg<std::string>("path"));

  // The caller supplies the task id, which is required here though optional in
  // import_pdf_directory_complete. The status, pause, resume, cancel and clear commands below take
  // an argument of the same name to say which task they mean.
  r.async("start_background_import", &start_background_import, kernel::with_app(), kernel::arg<std::string>("taskId"),
          kernel::arg<std::string>("directoryPath"), kernel::arg<std::string>("documentIdPrefix"),
          kernel::opt<std::string>("libraryName"));
  r.async("start_background_import_folder_new_pdfs", &start_background_import_folder_new_pdfs, kernel::with_app(),
          kernel::arg<std::string>("taskId"), kernel::arg<std::string>("libraryName"),
          kernel::arg<std::string>("documentIdPrefix"));
  r.async("get_import_task_status", &get_import_task_status, kernel::arg<std::string>("taskId"));
  r.async("pause_import_task", &pause_import_task, kernel::arg<std::string>("taskId"));
  r.async("resume_import_task", &resume_import_task, kernel::arg<std::string>("taskId"));
  r.async("cancel_import_task", &cancel_import_task, kernel::arg<std::string>("taskId"));
  r.async("clear_import_task_data", &clear_import_task_data, kernel::arg<std::string>("taskId"));
  // Reading consumes the list: once the pending file is deleted, a second call returns an empty
  // list, so the caller has to keep what it received.
  r.sync("get_pending_cold_start_imports", &get_pending_cold_start_imports);

  r.async("generate_embeddings", &generate_embeddings_command, kernel::arg<std::vector<std::string>>("texts"),
          kernel::opt<std::uint64_t>("batchSize"));
  r.async("store_chunks", &store_chunks_command, kernel::arg<std::vector<chunking::Chunk>>("chunks"),
          kernel::arg<std::vector<std::vector<float>>>("embeddings"));
  r.async("clear_vector_db", &clear_vector_db_command);
  r.async("has_vector_db_data", &has_vector_db_data_command);

  r.async("read_pdf_text_for_document_import", &read_pdf_text_for_document_import, kernel::with_app(),
          kernel::arg<std::string>("path"), kernel::opt<std::string>("documentId"),
          kernel::opt<kernel::PdfFigureExtractionMode>("figureExtractionMode"));

  // A call without allEntries takes the narrow path: the handler reads an empty optional as false
  // and looks up only the entries the citation count scan returns. waits_on_network is chained to
  // the definition it follows, so each command that needs the mark carries its own.
  r.async("manual_enrich_library_openalex", &manual_enrich_library_openalex, kernel::arg<std::string>("libraryName"),
          kernel::opt<bool>("allEntries"))
      .waits_on_network();
  r.async("manual_journal_rank_library_cmd", &manual_journal_rank_library_cmd, kernel::arg<std::string>("libraryName"))
      .waits_on_network();

  r.async("download_pdfs_to_library", &download_pdfs_to_library_command, kernel::arg<std::string>("libraryName"),
          kernel::arg<std::vector<downloads::DownloadPdfItem>>("items"), kernel::opt<std::string>("taskId"))
      .waits_on_network();
  r.async("ensure_library_web_download_dir", &ensure_library_web_download_dir, kernel::arg<std::string>("libraryName"));
  r.async("delete_web_paper_download_files", &delete_web_paper_download_files, kernel::arg<std::string>("libraryName"),
          kernel::arg<std::vector<std::string>>("paths"));

  r.async("delete_paper_library", &delete_paper_library_command, kernel::arg<std::string>("libraryName"));
  // The lambda offers the registry a callable with exactly one string parameter, to match the
  // single binder, and moves the name into the real call.
  r.async(
      "prune_missing_library_pdfs", [](std::string name) { return prune_missing_library_pdfs(std::move(name)); },
      kernel::arg<std::string>("libraryName"));
  r.async("prune_missing_library_pdfs_all", &prune_missing_library_pdfs_all);
  r.async("list_stalled_folder_imports", &list_stalled_folder_imports);

  // The import's follow-up steps that lower parts provide: the cover OCR runs on the PDF text
  // area's worker, the figure extraction (each stored PDF's embedded images) on the figures' one.
  ImportFollowUps follow_ups = import_follow_ups();
  // default_cover_ocr is called now and its result stored, whereas the figure step below stores
  // only a function's address and runs nothing yet.
  follow_ups.ocr_pdf_cover = metadata::default_cover_ocr();
  follow_ups.extract_pdf_figures_to_dir = &figures::figure_extraction_in_worker;
  // Hands back the whole set with two members changed. install_enrichment_follow_ups edits the
  // same set in the same way, so either may run first, but they must not overlap: the later store
  // would put back a copy taken before the other's change.
  set_import_follow_ups(std::move(follow_ups));
}

}  // namespace papyrel::import
