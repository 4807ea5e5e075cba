// The commands of web downloads that need no library: cancelling and clearing a download task's
// flag, and evidence passages from open-access PDFs. The downloads into a library and its
// web_downloads folder are the import's (import/commands.h).
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::downloads {

void register_downloads_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::downloads
