// One preview compile from start to end: checks that it is still wanted and that the document is
// not blank, finds the engine, builds a private work folder ("papyrel_latex_" and six random
// letters and digits in the system temporary folder) with main.tex and the document's pictures,
// and runs the engine: up to three runs on ever more aggressive preparations of the source (a
// background compile makes one). It answers the PDF inline up to 2,000,000 bytes, else through the
// preview PDF cache, or a message chosen from the engine log, keeping the failed source and log in
// "logs" for support. All engine runs together have the compile time limit (120 s). The work
// folder is removed on every path. Runs on a blocking-pool thread under COMPILE_LOCK; progress goes
// to the app log in "[LaTeX]" lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "latex/compile/compile_state.h"

namespace papyrel::latex {

inline constexpr const char* kWorkFolderPrefix = "papyrel_latex_";
inline constexpr std::size_t INLINE_PDF_MAX_BYTES = 2'000'000;
inline constexpr std::size_t SAVED_LOG_MAX_BYTES = 12'000;

// `document_id`: an absent id names no document (no pictures, an anonymous cache file); an empty
// one fails with "Failed to copy document images: Invalid document id".
CompileResult compile_latex_document(std::string_view source, const std::optional<std::string>& document_id,
                                     std::uint64_t ticket, bool background);

// The log kept for support: whole up to 12,000 bytes, else cut on a character boundary and ended
// with "…", a line feed and "(truncated)".
std::string kept_preview_log(std::string_view log);

}  // namespace papyrel::latex
