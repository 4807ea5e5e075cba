// Binding of the PDF import commands and of the file reads (src/import/pdf/).
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::pdf {

// import_pdf_directory_complete, import_pdf_directory, scan_pdf_directory, parse_pdf,
// chunk_pdf_pages, read_pdf_citation_metadata, debug_search_pdf_text.
void register_pdf_import_commands(app::CommandRegistry& r);
// read_file_as_base64, read_user_picked_image_as_base64.
void register_file_read_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::pdf
