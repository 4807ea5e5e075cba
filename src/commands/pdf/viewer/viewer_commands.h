// The PDF viewer commands: open a paper at a page in a browser (optionally searching in it), with
// or without the detailed outcome, and what the viewer supports in this session. The work is in
// src/desktop/; these bodies log the receipt and the end of each open under "[pdf_command]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/command_registry.h"
#include "desktop/viewer.h"
#include "utils/result.h"

namespace papyrel::commands::pdf {

Status open_pdf_with_page(std::string file_path, std::optional<std::uint32_t> page_number,
                          std::optional<std::string> search_text);

Result<pdf_viewer::PdfOpenOutcome> open_pdf_with_page_detailed(std::string file_path,
                                                               std::optional<std::uint32_t> page_number,
                                                               std::optional<std::string> search_text);

void register_pdf_viewer_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::pdf
