// The actions behind the LaTeX commands: the preview compile and its cancel, the repair of imported
// LaTeX, and the four file actions that save LaTeX and PDFs where the user chooses and read or copy
// a cached preview. Each takes the command's decoded arguments and gives its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "latex/compile/compile_state.h"
#include "utils/result.h"

namespace papyrel::latex {

// A compile request's ticket, taken the moment the request arrives (on the thread that reads the
// requests, before any work is queued): so the newest request is the one that arrived last, however
// the task pool orders the work after it.
std::uint64_t take_compile_ticket();

// Kills a running engine and waits for the compile of `ticket` on the blocking pool; always answers
// a CompileResult.
CompileResult compile_latex_command(std::string source, std::optional<std::string> document_id,
                                    std::optional<bool> background, std::uint64_t ticket);
void cancel_latex_compile_command();
std::string repair_imported_latex_command(std::string source);

Status write_latex_to_path_command(std::string path, std::string source);
Status write_pdf_to_path_command(std::string path, std::string pdf_base64);
Result<std::vector<std::uint8_t>> read_preview_pdf_bytes_command(std::string path);
Status copy_preview_pdf_to_path_command(std::string src_path, std::string dest_path);

}  // namespace papyrel::latex
