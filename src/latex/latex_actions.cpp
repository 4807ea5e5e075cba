/*
 * Runs preview compiles one at a time so that the newest request wins, and moves LaTeX and PDFs
 * between memory, the preview cache and the paths a user picks. Taking a ticket outdates the
 * earlier ones; a compile then ends the running engine, waits for COMPILE_LOCK and checks its
 * ticket again before it starts. The file actions validate their paths before they read or write,
 * and put their own wording in front of the errors of reading, decoding and writing.
 */
#include "latex/latex_actions.h"

#include <exception>

#include <fmt/format.h>

#include "latex/compile/compile_driver.h"
#include "latex/compile/engine_runner.h"
#include "latex/compile/preview_cache.h"
#include "latex/preview_fix/preview_source.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/encoding.h"
#include "utils/file_access.h"
#include "utils/files.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::latex {

namespace fs = std::filesystem;

namespace {

// The cache holds only what the compile driver wrote there: the read needs no size limit of its
// own, only the check that the name still holds a regular file.
constexpr std::uint64_t kMaxPreviewPdfBytes = UINT64_MAX;

}  // namespace

std::uint64_t take_compile_ticket() { return ++COMPILE_TICKET; }

// The ticket must come from take_compile_ticket. A request that has already been overtaken kills
// nothing, since the running engine may belong to the newer one.
CompileResult compile_latex_command(std::string source, std::optional<std::string> document_id,
                                    std::optional<bool> background, std::uint64_t ticket) {
  // The engine of an older compile stops by itself within one poll once the ticket has moved on;
  // killing it here only makes that immediate.
  if (compile_is_current(ticket)) kill_active_tectonic_child();
  const bool in_background = background.value_or(false);
  // The lambda borrows the parameters by reference, which holds because this call waits for it. An
  // exception becomes an ordinary error result.
  return utils::run_blocking_caught(
      [&]() -> CompileResult {
        std::lock_guard lock(COMPILE_LOCK);
        // Newer requests may have arrived during the wait for the lock: if 5 and 6 wait while 7 is
        // taken, both answer cancelled and only 7 compiles.
        if (!compile_is_current(ticket)) return CompileResult::cancelled();
        return compile_latex_document(source, document_id, ticket, in_background);
      },
      [](std::string_view cause) {
        return CompileResult::error(fmt::format("LaTeX compilation task failed: {}", cause));
      },
      "unknown failure");
}

void cancel_latex_compile_command() {
  // The ticket moves before the kill, so a compile waiting for the lock finds itself outdated when
  // the killed one lets go.
  ++COMPILE_TICKET;
  kill_active_tectonic_child();
  utils::append_app_log("[LaTeX] compile cancelled (ticket bumped)");
}

std::string repair_imported_latex_command(std::string source) { return repair_imported_latex(source); }

Status write_latex_to_path_command(std::string path, std::string source) {
  PAPYREL_TRY(const fs::path target, utils::check_export_path(path));
  if (utils::ascii_lower(target.extension().string()) != ".tex") return Err("LaTeX export path must end with .tex");
  // Refused before the write, so blank text does not replace an existing file.
  if (utils::is_blank(source)) return Err("No content to export");
  if (auto st = utils::write_export_file(target, source); !st) return Errf("Failed to write LaTeX file: {}", st.error());
  return Ok();
}

Status write_pdf_to_path_command(std::string path, std::string pdf_base64) {
  PAPYREL_TRY(const fs::path target, utils::check_export_path(path));
  // Decoded in full first: malformed base64 leaves the target untouched.
  auto bytes = utils::base64_decode(pdf_base64);
  if (!bytes) return Errf("Invalid PDF base64: {}", bytes.error());
  if (auto st = utils::write_export_file(target, *bytes); !st) return Errf("Failed to write PDF: {}", st.error());
  return Ok();
}

Result<std::vector<std::uint8_t>> read_preview_pdf_bytes_command(std::string path) {
  PAPYREL_TRY(const fs::path file, resolve_preview_pdf_path(path));
  auto bytes = utils::read_regular_file(file, kMaxPreviewPdfBytes);
  if (!bytes) return Errf("Failed to read preview PDF: {}", bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Status copy_preview_pdf_to_path_command(std::string src_path, std::string dest_path) {
  // The source must pass the cache check, which keeps this command from copying arbitrary files;
  // the destination only has to be a valid export path.
  PAPYREL_TRY(const fs::path source, resolve_preview_pdf_path(src_path));
  PAPYREL_TRY(const fs::path target, utils::check_export_path(dest_path));
  auto bytes = utils::read_regular_file(source, kMaxPreviewPdfBytes);
  if (!bytes) return Errf("Failed to copy PDF: {}", bytes.error());
  if (auto st = utils::write_export_file(target, *bytes); !st) return Errf("Failed to copy PDF: {}", st.error());
  return Ok();
}

}  // namespace papyrel::latex
