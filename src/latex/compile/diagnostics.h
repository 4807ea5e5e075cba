// Turns a failed engine run into something a user can act on: filters the noise of the engine log,
// picks the lines that carry errors, shows the compiled source around the line TeX complained
// about, recognises an undefined control sequence and a missing font, builds a diagnostics text
// for support requests, and keeps the last failed log and source in the app data folder's "logs"
// ("last-preview-tectonic.log" and "last-preview-compile.tex"). Everything but the two savers is a
// pure function of its arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::latex {

bool is_latex_log_noise(std::string_view line);
// The error lines of the log (or its last 12 non-noise lines when none), joined by line feeds and
// cut at 3500 bytes with "\n… (log truncated)".
std::string extract_latex_errors(std::string_view log);
// "Compiled source near line N:" and the lines around N, or the tail of a source shorter than the
// line TeX reported; nothing when the log names no line.
std::optional<std::string> latex_error_context(std::string_view log, std::string_view source);
// "TeX log (line N): <the offending source text>" for the first undefined control sequence.
std::optional<std::string> undefined_control_sequence_hint(std::string_view log);
bool is_missing_font_log(std::string_view log);
// The text appended to a glyph-family failure message; starts with two line feeds.
std::string build_compile_diagnostics(const std::filesystem::path& engine,
                                      const std::vector<std::filesystem::path>& caches, std::string_view log,
                                      const std::optional<std::filesystem::path>& saved_source);
// The log with each line once: a later copy of a line already seen is dropped, and so is a blank
// line after a blank line. TeX Live writes what TeX prints both to the terminal and to main.log,
// and latexmk repeats it run after run; the saved log and the summary need it once.
std::string lines_once(std::string_view log);

// True when TeX reports an error: a line that starts with "!".
bool has_tex_error(std::string_view log);

// TeX Live's form of an empty document: TeX shipped no page ("No pages of output.") without any
// error, so the source had nothing to typeset.
bool is_empty_document_log(std::string_view log);

// The bibliography databases that latexmk (or BibTeX) could not find, in the order the log names
// them: the files under "Bib file(s) not found in search path:" and "I WON'T RUN ... because I
// don't find the following files:", and BibTeX's "I couldn't open database file x.bib".
std::vector<std::string> missing_bibliography_files(std::string_view log);

// Both return/do nothing when the app data folder is unset or the write fails.
std::optional<std::filesystem::path> save_last_preview_source(std::string_view source);
void save_last_preview_log(std::string_view log);

}  // namespace papyrel::latex
