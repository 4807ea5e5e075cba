// The commands of Word files: `write_docx_to_path` (the export) and `read_docx_from_path` (the
// import). The bodies live in docx/export/write_to_path.h and docx/import/read.h.
#pragma once

#include "docx/import/read.h"
#include "kernel/command_registry.h"

namespace papyrel::commands::docx {

void register_docx_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::docx

namespace papyrel::commands::docx_read {

// Binds `read_docx_from_path`; imported pictures are stored through `save_asset`, the writing
// documents' asset store.
void register_docx_read_commands(app::CommandRegistry& r, DocxAssetSaver save_asset);

}  // namespace papyrel::commands::docx_read
