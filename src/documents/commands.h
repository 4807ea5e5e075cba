// The commands of a writing document's asset files: save (from a file or Base64), list, delete,
// read as Base64, and copy a picture to the clipboard. All are synchronous.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::documents {

void register_documents_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::documents
