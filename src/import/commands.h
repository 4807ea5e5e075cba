// The commands of the import: PDFs and folders into libraries, background import tasks, embeddings
// with progress, a PDF as a writing document, the file reads, the enrichment passes on request, the
// downloads into a library's web_downloads folder, the library commands that reckon with running
// imports (deleting a library, pruning, stalled folder imports), the default library's chunk
// store and the cold start's pending imports. Defining them also installs the import's follow-up
// steps that live in lower parts (the cover OCR, the figure extraction).
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::import {

void register_import_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::import
