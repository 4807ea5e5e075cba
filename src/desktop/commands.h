// The desktop commands: open a paper at a page in a browser (optionally searching in it), with or
// without the detailed outcome, and what the viewer supports in this session; open a folder or a
// web link, put text on the clipboard, print a chat request's messages. The two opening bodies
// below log the receipt and the end of each open under "[pdf_command]"; the others are in
// viewer.h and desktop_shell.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/viewer.h"
#include "kernel/command_registry.h"
#include "utils/result.h"

namespace papyrel::desktop {

Status open_pdf_with_page(std::string file_path, std::optional<std::uint32_t> page_number,
                          std::optional<std::string> search_text);

Result<PdfOpenOutcome> open_pdf_with_page_detailed(std::string file_path, std::optional<std::uint32_t> page_number,
                                                   std::optional<std::string> search_text);

void register_desktop_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::desktop
