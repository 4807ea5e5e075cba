/*
 * Ties the names the front end calls to the import and file-read functions, listing for each one
 * its argument keys in parameter order. The PDF registration also has a side effect: it takes the
 * current set of follow-up steps, puts the cover OCR into it and stores it back for later imports.
 */
#include "commands/pdf/import_commands.h"

#include "import/pdf/file_reads.h"
#include "import/pdf/folder_import.h"
#include "import/pdf/import_follow_ups.h"
#include "import/pdf/pdf_commands.h"
#include "metadata/pdf_title.h"

namespace papyrel::commands::pdf {

void register_pdf_import_commands(app::CommandRegistry& r) {
  // The two opt arguments may be left out by the caller; the directory and the id prefix may not.
  r.async("import_pdf_directory_complete", &import_pdf_directory_complete, app::with_app(),
         app::arg<std::string>("directoryPath"), app::arg<std::string>("documentIdPrefix"),
         app::opt<std::string>("libraryName"), app::opt<std::string>("taskId"));
  r.async("import_pdf_directory", &import_pdf_directory_command, app::arg<std::string>("directoryPath"),
         app::arg<std::string>("documentIdPrefix"));
  r.async("scan_pdf_directory", &scan_pdf_directory_command, app::arg<std::string>("path"));
  r.async("parse_pdf", &parse_pdf_command, app::arg<std::string>("filePath"));
  r.async("chunk_pdf_pages", &chunk_pdf_pages_command, app::arg<std::vector<chunking::PDFPage>>("pages"),
         app::arg<std::string>("documentId"), app::opt<chunking::ChunkingOptions>("options"));
  r.async("read_pdf_citation_metadata", &read_pdf_citation_metadata_command, app::arg<std::string>("filePath"));
  r.async("debug_search_pdf_text", &debug_search_pdf_text_command, app::arg<std::string>("filePath"),
         app::arg<std::string>("searchTerm"));

  // The cover OCR belongs to the PDF text area; the import runs it on its own worker. The other
  // follow-up steps are left as their areas installed them.
  ImportFollowUps follow_ups = import_follow_ups();
  follow_ups.ocr_pdf_cover = paper_extract::default_cover_ocr();
  // The whole record is stored, so it has to start from the current one: a fresh ImportFollowUps
  // would drop the figure step that register_pdf_document_import_commands may already have set.
  set_import_follow_ups(std::move(follow_ups));
}

void register_file_read_commands(app::CommandRegistry& r) {
  r.sync("read_file_as_base64", &read_file_as_base64, app::arg<std::string>("path"));
  r.sync("read_user_picked_image_as_base64", &read_user_picked_image_as_base64, app::arg<std::string>("path"));
}

}  // namespace papyrel::commands::pdf
