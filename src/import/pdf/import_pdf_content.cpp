// Page text, chunks, title and abstract of one admitted PDF of a folder import run.
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "import/pdf/import_run_state.h"
#include "import/pdf/pdf_commands.h"
#include "metadata/pdf_title.h"
#include "pdf/pdf_jobs.h"

namespace papyrel::import::import_run {

namespace {

using Clock = std::chrono::steady_clock;
using pdf::PdfWorkerError;

constexpr std::uint64_t kTextLimitSeconds = 120;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Works in order through page text, chunks, and title with abstract; each step reads the pages the
// first one produced. Only the text step can give up on the PDF, and it returns none before any
// content is built.
std::optional<PdfContent> read_pdf_content(RunState& run, const PdfSlot& pdf, const std::string& document_id) {
  const std::size_t number = pdf.index + 1;
  const std::size_t n = pdf.count;
  const std::string& name = pdf.display_name;
  // The events of this function step from base to base + 0.04. For the third of five PDFs the base
  // is 2/5 * 0.3 + 0.1 = 0.22, so they run from 0.22 to 0.26.
  const float base = parsing_base(pdf.index, n);
  const auto pdf_start = Clock::now();
  auto emit = [&](std::string message, float progress) { run.emitter.emit("parsing", std::move(message), progress, number, n); };

  // Page text.
  run.log(fmt::format("Starting PDF {}/{}: {}", number, n, name));
  emit(fmt::format("Parsing PDF {}/{}: {}...", number, n, name), base);
  emit(fmt::format("Extracting text from PDF {}/{}: {}...", number, n, name), base + 0.01f);
  const auto extract_start = Clock::now();
  // A cancel of the run kills the PDF's worker at once; the run then ends at its next check.
  pdf::ScopedPdfJobCancel cancel([&run] { return run.cancelled(); });
  // Two layers of failure: the outer optional stays empty when the call itself threw, with the
  // reason in join_error, while the inner result carries an error the worker reported.
  std::optional<pdf::PdfWorkerResult<std::vector<std::string>>> outcome;
  std::string join_error;
  try {
    outcome = pdf::extract_text_by_pages_with_timeout(pdf.path, kTextLimitSeconds);
  } catch (const std::exception& e) {
    join_error = e.what();
  } catch (...) {
    join_error = "Unknown panic";
  }
  // A cancelled extraction says nothing about the PDF, so it returns before the failure branch and
  // leaves no failed record. Behind this line a Cancelled error can no longer reach the switch.
  if (outcome && !*outcome && outcome->error().kind == PdfWorkerError::Kind::Cancelled) return std::nullopt;

  if (!outcome || !*outcome) {
    // One set of texts for each kind of failure: first is the detailed log line, emitted the
    // message for the user interface, then the closing log line, and failure the reason kept in
    // the failed log.
    std::string first, emitted, then, failure;
    if (!outcome) {
      first = fmt::format("Task join error for PDF {}/{}: {} - {}", number, n, name, join_error);
      emitted = fmt::format("PDF {}/{}: {} task failed (skipping)", number, n, name);
      then = fmt::format("Skipping PDF {}/{}: {} due to task error", number, n, name);
      failure = "extract task join error";
    } else {
      const PdfWorkerError& error = outcome->error();
      switch (error.kind) {
        case PdfWorkerError::Kind::TimedOut:
          first = fmt::format("TIMEOUT extracting text from PDF {}/{}: {} - exceeded {} seconds", number, n, name,
                              error.seconds);
          emitted = fmt::format("PDF {}/{}: {} timed out (skipping)", number, n, name);
          then = fmt::format("Skipping PDF {}/{}: {} due to timeout", number, n, name);
          break;
        case PdfWorkerError::Kind::Panicked:
          first = fmt::format("PANIC in extract_text_by_pages for PDF {}/{}: {} - {}", number, n, name, error.message);
          emitted = fmt::format("PDF {}/{}: {} caused a panic (skipping)", number, n, name);
          then = fmt::format("Skipping PDF {}/{}: {} due to panic", number, n, name);
          break;
        case PdfWorkerError::Kind::JobFailed:
        case PdfWorkerError::Kind::WorkerFailed:
        case PdfWorkerError::Kind::Crashed:
        case PdfWorkerError::Kind::Cancelled:
          first = fmt::format("ERROR extracting text from PDF {}/{}: {} - {}", number, n, name, error.to_string());
          emitted = fmt::format("Error parsing PDF {}/{}: {} (skipping)", number, n, name);
          then = fmt::format("Skipping PDF {}/{}: {} due to extraction error", number, n, name);
          break;
      }
      failure = error.to_string();
    }
    run.log(first);
    emit(std::move(emitted), base);
    run.log(then);
    record_failed(run, pdf.path, failure);
    return std::nullopt;
  }

  PdfContent content;
  content.pages = std::move(**outcome);
  // Counts bytes, not characters: a letter that takes two bytes in UTF-8 adds 2 to the logged
  // figure.
  std::size_t chars = 0;
  for (const auto& page : content.pages) chars += page.size();
  content.total_pages = static_cast<std::uint32_t>(content.pages.size());
  // A page tree that claims pages it does not hold reads as fewer pages (often none); the log
  // says so rather than leaving a bare count.
  const long long extract_ms = ms_since(extract_start);
  // Stays empty when the page-tree check fails or finds no shortfall, so the log line below then
  // ends after the character count. The check runs after extract_ms is taken and does not inflate
  // the logged extraction time.
  std::string shortfall;
  if (const auto tree = pdf::find_page_tree_shortfall_in_worker(pdf.path); tree && *tree)
    shortfall = fmt::format("; the document claims {} pages but its page tree holds {}", (*tree)->claimed, (*tree)->found);
  run.log(fmt::format("extract_text_by_pages COMPLETED for PDF {}/{}: {} in {}ms ({} pages, {} chars{})", number, n,
                      name, extract_ms, content.total_pages, chars, shortfall));
  emit(fmt::format("Text extracted from PDF {}/{}: {} ({} pages)", number, n, name, content.total_pages),
       base + 0.02f);
  run.log(fmt::format("PDF {}/{}: {} pages (by actual PDF boundaries)", number, n, name));

  // Chunks, numbered across the document.
  run.log(fmt::format("Starting chunk_text for PDF {}/{}: {}", number, n, name));
  emit(fmt::format("Chunking text from PDF {}/{}: {}...", number, n, name), base + 0.03f);
  const auto chunk_start = Clock::now();
  // The document id must already be settled by admission, because the chunks are built with it and
  // are later stored under the same id.
  content.chunks = chunk_document_pages(content.pages, document_id);
  run.log(fmt::format("chunk_text COMPLETED for PDF {}/{}: {} in {}ms ({} chunks)", number, n, name,
                      ms_since(chunk_start), content.chunks.size()));
  emit(fmt::format("Created {} chunks from PDF {}/{}: {}", content.chunks.size(), number, n, name), base + 0.04f);
  // This total covers extraction, the page-tree check and chunking; the title and abstract work
  // below is not part of it.
  run.log(fmt::format("PDF {}/{} COMPLETED: {} (total time: {}ms)", number, n, name, ms_since(pdf_start)));

  // Title and abstract.
  for (std::size_t k = 0; k < content.pages.size(); ++k) {
    // The separator goes between pages only, and an empty page still gets its own: "A", "" and "B"
    // become A, four newlines, B.
    if (k) content.full_text += "\n\n";
    content.full_text += content.pages[k];
  }
  // The file stem is one of the title sources; a path that yields none is replaced by a numbered
  // name, "Document 3" for index 2. The cover OCR step may be empty here, since follow-ups are
  // optional.
  const auto sources = metadata::gather_title_sources(
      pdf.path, content.pages, file_stem_text(pdf.path).value_or(fmt::format("Document {}", number)),
      run.follow_ups.ocr_pdf_cover);
  auto chosen = metadata::choose_title_and_abstract(sources);
  content.title = std::move(chosen.title);
  content.abstract = std::move(chosen.abstract);
  // Set here so that embed_and_store_pdf writes the info.json entry under the same key that
  // admit_pdf looks up through has_info_entry.
  content.key = info_json_key(run, pdf.path);
  // Title and abstract are copied, not moved: the store takes the title from content, while
  // info.json is written from the summary. Authors are not read from the PDF, so the list is set
  // to empty.
  content.summary.title = content.title;
  content.summary.abstract = content.abstract;
  content.summary.authors = std::vector<metadata::CitationAuthor>{};
  return content;
}

}  // namespace papyrel::import::import_run
