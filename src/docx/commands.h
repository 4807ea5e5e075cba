// The commands of Word files: `write_docx_to_path` (the export, docx/export/write_to_path.h) and
// `read_docx_from_path` (the import, docx/import/read.h), whose pictures become assets of the
// writing document.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::docx {

void register_docx_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::docx
