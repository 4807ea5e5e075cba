// The commands of web PDF downloads and open-access evidence: downloads into a library's
// web_downloads folder with their cancel registry, the folder commands, and evidence passages.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::openalex_search {

void register_web_download_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::openalex_search
