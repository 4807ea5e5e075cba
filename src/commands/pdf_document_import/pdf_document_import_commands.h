// The command `read_pdf_text_for_document_import`: a writing document started from a PDF (the
// body is import/pdf_document/). Registering it also installs the library import's figure step
// (the embedded images of each stored PDF).
#pragma once

namespace papyrel::app {
class CommandRegistry;
}

namespace papyrel::commands::pdf_document_import {

void register_pdf_document_import_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::pdf_document_import
