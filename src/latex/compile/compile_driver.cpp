/*
 * Compiles one LaTeX source to a preview PDF, or to a message that says why it could not. The
 * source is adapted, written as main.tex into a private folder and run there up to three times,
 * each time from a newly prepared text. Attempts carries what the runs share, among it a single
 * deadline. A run that leaves a usable PDF goes through succeed, which ends the compile; font
 * faults and failed background calls return early, and what remains is explained by final_analysis
 * from the first run's log. The ticket is checked before the work starts and again before a PDF is
 * handed out.
 */
#include "latex/compile/compile_driver.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "latex/compile/diagnostics.h"
#include "latex/compile/document_images.h"
#include "latex/compile/engine_location.h"
#include "latex/compile/engine_runner.h"
#include "latex/compile/file_references.h"
#include "latex/compile/preview_cache.h"
#include "latex/preview_fix/preview_preamble.h"
#include "latex/preview_fix/preview_source.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/encoding.h"
#include "utils/files.h"
#include "utils/temp_folder.h"
#include "utils/text.h"
#include "utils/clock.h"

namespace papyrel::latex {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = TectonicRunResult::Kind;

// Used in two places that should agree: attempt 3 is only worth a run from this count on, and
// final_analysis blames the fonts only from this count on. Below it the log's own errors are
// shown.
constexpr std::size_t kGlyphFamilyMinCount = 3;
constexpr const char* kEmptyDocumentMessage =
    "LaTeX compilation failed: the document is empty. Add some content between \\\\begin{document} and "
    "\\\\end{document} before compiling.";
// The command that starts the development build, named by the CJK font messages.
constexpr const char* kDevStartCommand = "build/bin/papyrel serve";

using utils::elapsed_ms;

// Counts without overlap, as each search resumes behind the last match: "aa" is found once in
// "aaa" and twice in "aaaa". `part` must not be empty, or the search would never advance.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Adds up two wordings of the same complaint. The search is case-sensitive, so the wording must
// match exactly.
std::size_t missing_glyph_count(std::string_view log) {
  return count_occurrences(log, "could not represent character") + count_occurrences(log, "Missing character:");
}

bool has_undefined_control_sequence(std::string_view log) {
  return has(log, "Undefined control sequence") || has(log, "undefined control sequence");
}

// Each attempt writes over the same main.tex, so the images copied in before attempt 1 are still
// beside it for the later ones.
Status write_main_tex(const fs::path& work, std::string_view text) {
  return utils::write_file_atomic(work / "main.tex", text);
}

// The answer for a text that names a file outside the work folder, or nothing.
std::optional<CompileResult> refuse_outside_files(std::string_view text, const fs::path& work) {
  const auto outside = find_outside_file_reference(text, work);
  if (!outside) return std::nullopt;
  utils::append_app_log(fmt::format("[LaTeX] compile refused: names a file outside the work folder: {}", *outside));
  return CompileResult::error(outside_file_message(*outside));
}

// Reached only after find_tectonic_exe has found nothing. It decides nothing itself: it logs the
// places that count as candidates, then returns the message for the user.
CompileResult engine_not_found() {
  const auto resources = kernel::get_resource_dir();
  utils::append_app_log(fmt::format("[LaTeX] TeX engine not found: resource_dir = {}",
                                    resources ? resources->string() : std::string("resource_dir() failed")));
  utils::append_app_log(fmt::format("[LaTeX] tried path: bin/{}/{}", kEnginePlatformFolder, kTectonicFileName));
  for (const auto& candidate : tectonic_exe_candidates()) {
    // With the error_code a candidate that cannot be examined does not throw, which would replace
    // the answer by an exception for the sake of a log line.
    std::error_code ec;
    const bool exists = fs::exists(fs::status(candidate, ec));
    utils::append_app_log(fmt::format("[LaTeX] candidate {} exists={}", candidate.string(), exists));
  }
  // The exists=false of these lines is fixed text; no lookup is made here.
  for (const char* program : {"latexmk", "xelatex"})
    utils::append_app_log(fmt::format("[LaTeX] candidate {} (PATH) exists=false", program));
  return CompileResult::error(fmt::format(
      "LaTeX engine not found. Run {} to install TeX Live (latexmk and xelatex) for your platform ({}), then compile "
      "again.{}",
      "scripts/install-deps.sh", kEnginePlatformFolder, ""));
}

// The hint is asked for after attempt 1 only; a font failure that first shows in attempt 2 is
// reported without it.
CompileResult missing_font_error(std::string_view log, bool with_hint) {
  std::string message = "LaTeX compilation failed (font not found):\n" + extract_latex_errors(log);
  if (with_hint)
    message +=
        "\n\nHint: PDF preview on Linux uses `fontset=fandol` (TeX Live's Fandol CJK fonts). Install the TeX packages "
        "with scripts/install-deps.sh, then fully quit and reopen.";
  return CompileResult::error(std::move(message));
}

// The state of one compile across its attempts. `cache` is the first entry of `caches`, or unset
// when there is none, and is what the engine is given; the whole list serves the log and the
// failure messages.
struct Attempts {
  TexEngine engine;
  fs::path work;
  std::optional<fs::path> cache;
  std::vector<fs::path> caches;
  std::uint64_t ticket = 0;
  Clock::time_point start;
  Clock::time_point deadline;
};

CompileResult succeed(const Attempts& a, const std::optional<std::string>& document_id, std::string warning = {}) {
  // Asked again because the ticket may have lapsed during the run. It comes before the PDF is
  // persisted, so an outdated compile leaves no preview file behind.
  if (!compile_is_current(a.ticket)) return CompileResult::cancelled();
  // Read whole into memory because the work folder is deleted when the compile returns; the answer
  // must not point into it.
  auto pdf = utils::read_file(a.work / "main.pdf");
  if (!pdf) return CompileResult::error(fmt::format("Failed to read output PDF: {}", pdf.error()));
  utils::append_app_log(fmt::format("[LaTeX] compile ok in {}ms pdf_bytes={}", elapsed_ms(a.start), pdf->size()));
  CompileResult result;
  // The limit is compared with the raw size, and a PDF of exactly that size still goes inline.
  // Base64 turns 3 bytes into 4 characters, so 3,000,000 bytes travel as 4,000,000.
  if (pdf->size() <= INLINE_PDF_MAX_BYTES) {
    result = CompileResult::inline_pdf(utils::base64_encode(*pdf));
  } else {
    auto path = persist_preview_pdf(document_id, *pdf);
    if (!path) return CompileResult::error(fmt::format("Failed to persist preview PDF: {}", path.error()));
    utils::append_app_log(fmt::format("[LaTeX] large PDF via path bytes={} path={}", pdf->size(), path->string()));
    // A Linux path may hold bytes that are not UTF-8, which the text of an answer cannot carry.
    result = CompileResult::cached_pdf(utils::to_valid_utf8(path->string()));
  }
  result.message = std::move(warning);
  return result;
}

// latexmk fails a document whose bibliography database is not in the work folder (every
// '\bibliography{refs}' of the editor) after it has written the PDF, with "?" for each citation.
// Without any TeX error that PDF is the preview; the answer names the missing files. Read from the
// run's whole output: the names follow each of latexmk's headings, and a log with each line once
// keeps them only under the first.
std::optional<std::string> missing_bibliography_warning(const fs::path& work, const TectonicRunResult& run) {
  // The line feeds between the parts keep the last line of one from running into the first line of
  // the next.
  const std::string log = run.stdout_text + "\n" + run.stderr_text + "\n" + run.log_file_text;
  const auto files = missing_bibliography_files(log);
  std::error_code ec;
  // A warning needs three things at once: a named missing file, no TeX error and a PDF on disk. If
  // one is lacking, the run stays a failure.
  if (files.empty() || has_tex_error(log) || !fs::is_regular_file(work / "main.pdf", ec)) return std::nullopt;
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : ", ") + file;
  return fmt::format("Bibliography file not found: {}. The preview shows \"?\" for its citations.", names);
}

// Judges by the caller's source, not by the prepared text. The order matters: CJK text without a
// cache points to the installation, CJK text with one to the chosen fonts, and only text without
// CJK gets the advice about math symbols.
std::string glyph_family_message(const Attempts& a, std::string_view source) {
  if (contains_cjk_text(source) && a.caches.empty())
    return fmt::format(
        "LaTeX compilation failed: CJK fonts could not load (TeX cache not found). Run ./scripts/install-deps.sh "
        "from the repo root (TeX Live with its Fandol fonts), then {} (full restart).",
        kDevStartCommand);
  if (contains_cjk_text(source))
    return fmt::format(
        "LaTeX compilation failed: the chosen fonts could not render some CJK characters. PDF preview uses "
        "\\documentclass[fontset=fandol]{{ctexart}} with bundled Fandol fonts. From repo root: (1) "
        "./scripts/install-deps.sh, (2) {}, (3) {} and fully quit/reopen the app.",
        "rm -rf build/bin/papyrel-tectonic-cache", kDevStartCommand);
  return "LaTeX compilation failed: the chosen fonts could not represent some characters (e.g. Unicode math symbols "
         "or glyphs outside the main font). Use LaTeX commands in math mode (e.g. \\Delta, \\rho, \\varphi, \\sum) "
         "instead of raw Unicode, or set \\setmainfont / \\setCJKmainfont to a font that covers those characters.";
}

// Every attempt failed: the message is chosen from the log and text of attempt 1.
CompileResult final_analysis(const Attempts& a, std::string_view source, std::string_view log1,
                             std::string_view text1) {
  const std::size_t glyphs = missing_glyph_count(log1);
  const bool undefined_cs = has_undefined_control_sequence(log1);
  // Kept for later inspection. The log is stored only when its source was, so that the two belong
  // together.
  const auto saved = save_last_preview_source(text1);
  const std::string kept = kept_preview_log(log1);
  std::string tail = extract_latex_errors(log1);
  // Keeps the entry on one line of the application log.
  for (char& c : tail)
    if (c == '\n') c = ' ';
  utils::append_app_log(fmt::format("[LaTeX] compile failed missing_glyph_count={} undefined_cs={} log_tail={}",
                                    glyphs, undefined_cs, tail));
  if (saved) {
    utils::append_app_log(fmt::format("[LaTeX] saved failed TeX to {}", saved->string()));
    save_last_preview_log(kept);
  }

  // From here the first matching case wins, so the specific causes stand before the general
  // summary at the end.
  if ((has(log1, "did not produce \"main.xdv\"") && has(log1, "document is empty")) || is_empty_document_log(log1))
    return CompileResult::error(kEmptyDocumentMessage);
  // One "could not represent character" and two "Missing character:" make 3 and lead here, while
  // two in total do not. An undefined command takes precedence, and a log that names lmroman along
  // with "Missing character:" also falls through to the summary.
  if (glyphs >= kGlyphFamilyMinCount && !undefined_cs && !(has(log1, "lmroman") && has(log1, "Missing character:")))
    return CompileResult::error(glyph_family_message(a, source) +
                                build_compile_diagnostics(a.engine.path, a.caches, log1, saved));
  if (has(log1, "Environment theorem undefined") ||
      (has(log1, "LaTeX Error: Environment ") && has(log1, " undefined.")))
    return CompileResult::error(
        "LaTeX compilation failed: undefined environment (e.g. theorem). Add in the preamble: \\usepackage{amsthm} and "
        "\\newtheorem{theorem}{Theorem} (and \\newtheorem{lemma}[theorem]{Lemma} if you use it).");

  const std::string summary = extract_latex_errors(log1);
  std::string message = summary.empty()
                            ? std::string("LaTeX compilation failed. Check the preamble and main content for syntax "
                                          "errors, missing packages, or unsupported commands.")
                            : "LaTeX compilation failed:\n" + summary;
  if (undefined_cs) {
    if (auto hint = undefined_control_sequence_hint(log1)) message += "\n\n" + *hint;
  }
  if (has(log1, "Missing $ inserted") || has(log1, "missing $ inserted"))
    message +=
        "\n\nHint: `_` and `^` in normal text start math mode. Escape as `\\_` / `\\^`, or wrap URLs with `\\url{...}` "
        "(and `\\usepackage{url}` or `hyperref`).";
  // The line numbers in log1 refer to text1, so these two must come from the same attempt. The
  // excerpt is left out when the summary already shows one.
  if (auto context = latex_error_context(log1, text1); context && !has(message, "Compiled source near line"))
    message += "\n\n" + *context;
  return CompileResult::error(std::move(message));
}

}  // namespace

// Cuts at a character boundary: log[cut] is the first byte dropped, and while it is a UTF-8
// continuation byte the cut moves back. If the limit falls on the third byte of a character, it
// moves back two and drops that character whole. The marker is added after the cut, so the result
// can exceed the limit by up to 15 bytes.
std::string kept_preview_log(std::string_view log) {
  if (log.size() <= SAVED_LOG_MAX_BYTES) return std::string(log);
  std::size_t cut = SAVED_LOG_MAX_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80) --cut;
  return std::string(log.substr(0, cut)) + "\xE2\x80\xA6\n(truncated)";
}

// The cheap refusals come first: a lapsed ticket, a blank source or a missing engine returns
// before a folder is created.
CompileResult compile_latex_document(std::string_view source, const std::optional<std::string>& document_id,
                                     std::uint64_t ticket, bool background) {
  if (!compile_is_current(ticket)) return CompileResult::cancelled();
  if (utils::is_blank(source)) return CompileResult::error(kEmptyDocumentMessage);
  auto engine = find_tectonic_exe();
  if (!engine) return engine_not_found();

  // The private folder of one compile, removed with everything in it when the compile returns
  // (after a crash, at the next start).
  auto folder = utils::ScopedTempFolder::create(kWorkFolderPrefix);
  if (!folder) return CompileResult::error(fmt::format("Failed to create temp dir: {}", folder.error()));
  const fs::path work = folder->path();
  const std::string text1 = prepare_preview_source(source, background);
  // Has to precede the engine run, which would open the named file. Each later attempt repeats the
  // check because its text is prepared anew.
  if (auto refused = refuse_outside_files(text1, work)) return std::move(*refused);
  if (auto st = write_main_tex(work, text1); !st)
    return CompileResult::error(fmt::format("Failed to write source: {}", st.error()));
  // An empty id is an id all the same: its images folder is refused ("Invalid document id").
  if (document_id) {
    if (auto st = copy_document_images(*document_id, work); !st)
      return CompileResult::error(fmt::format("Failed to copy document images: {}", st.error()));
  }

  Attempts a;
  a.engine = *engine;
  a.work = work;
  a.ticket = ticket;
  a.start = Clock::now();
  // One limit for the attempts together: were it 60 seconds, a first run that fails after 45 would
  // leave 15 for the rest.
  a.deadline = a.start + compile_time_limit();
  a.caches = collect_tectonic_caches();
  if (!a.caches.empty()) a.cache = a.caches.front();
  utils::append_app_log(fmt::format("[LaTeX] compile start engine={} cache_count={} background={}",
                                    a.engine.path.string(), a.caches.size(), background));
  // For the log only; the choice of cache is already made.
  for (std::size_t i = 0; i < a.caches.size(); ++i) {
    std::error_code ec;
    const bool warm = fs::is_regular_file(a.caches[i] / ".cjk-warmup-ok", ec);
    utils::append_app_log(fmt::format("[LaTeX] cache[{}] {} blobs={} warmup={}", i, a.caches[i].string(),
                                      count_files_recursive(a.caches[i] / "files"), warm));
  }

  // Attempt 1.
  const TectonicRunResult run1 = run_tectonic(a.engine, work, a.cache, ticket, background, a.deadline);
  // Unlike in the later attempts, a first run that did not finish ends the compile, whatever
  // stopped it.
  if (run1.kind != Kind::Finished) return tectonic_failure_result(run1);
  if (run1.exit_code == 0) return succeed(a, document_id);
  const std::string log1 = combine_tectonic_output(run1);
  // Stands before the font and background checks, so a document that lacks only its bibliography
  // file gives a preview in a background compile too.
  if (auto warning = missing_bibliography_warning(work, run1)) return succeed(a, document_id, std::move(*warning));
  if (is_missing_font_log(log1)) {
    utils::append_app_log(fmt::format("[LaTeX] compile failed (font lookup) in {}ms", elapsed_ms(a.start)));
    return missing_font_error(log1, true);
  }
  // A background call already prepared its text with the flag that attempt 2 would pass, so a
  // second run would bring little new.
  if (background) {
    utils::append_app_log(
        fmt::format("[LaTeX] background prefetch stopped after one failed attempt in {}ms", elapsed_ms(a.start)));
    return CompileResult::error("LaTeX background prefetch failed:\n" + extract_latex_errors(log1));
  }

  // Attempt 2: the extra clean-up. A run that cannot start or be watched only counts as failed,
  // except when the time limit or the output limit ended it: then nothing further may run.
  std::string current_log = log1;
  const std::string text2 = prepare_preview_source(source, true);
  if (auto refused = refuse_outside_files(text2, work)) return std::move(*refused);
  // If the write fails, the attempt is skipped and current_log stays that of attempt 1.
  if (write_main_tex(work, text2)) {
    const TectonicRunResult run2 = run_tectonic(a.engine, work, a.cache, ticket, false, a.deadline);
    if (run2.kind == Kind::Cancelled) return CompileResult::cancelled();
    if (run2.kind == Kind::Failed && (run2.timed_out || run2.runaway)) return tectonic_failure_result(run2);
    if (run2.kind == Kind::Finished && run2.exit_code == 0) return succeed(a, document_id);
    if (run2.kind == Kind::Finished) {
      // The font check and the decision on attempt 3 follow the newest finished run, not the
      // first.
      current_log = combine_tectonic_output(run2);
      if (auto warning = missing_bibliography_warning(work, run2))
        return succeed(a, document_id, std::move(*warning));
    }
  }
  if (is_missing_font_log(current_log)) {
    utils::append_app_log(fmt::format("[LaTeX] compile failed (font lookup) in {}ms", elapsed_ms(a.start)));
    return missing_font_error(current_log, false);
  }

  // Attempt 3: a minimal preamble, for CJK text whose glyphs went missing.
  if (missing_glyph_count(current_log) >= kGlyphFamilyMinCount && !has_undefined_control_sequence(current_log) &&
      contains_cjk_text(source)) {
    // Starts again from the caller's source, so nothing of the text of attempt 2 carries over.
    const std::string text3 = prepare_preview_source(rebuild_preview_preamble(source), true);
    if (auto refused = refuse_outside_files(text3, work)) return std::move(*refused);
    if (write_main_tex(work, text3)) {
      const TectonicRunResult run3 = run_tectonic(a.engine, work, a.cache, ticket, false, a.deadline);
      if (run3.kind == Kind::Cancelled) return CompileResult::cancelled();
      if (run3.kind == Kind::Failed && (run3.timed_out || run3.runaway)) return tectonic_failure_result(run3);
      if (run3.kind == Kind::Finished && run3.exit_code == 0) return succeed(a, document_id);
      if (run3.kind == Kind::Finished) {
        if (auto warning = missing_bibliography_warning(work, run3))
          return succeed(a, document_id, std::move(*warning));
      }
    }
  }
  // Gets the log and text of attempt 1 even when later runs failed differently, as that text had
  // the least clean-up applied.
  return final_analysis(a, source, log1, text1);
}

}  // namespace papyrel::latex
