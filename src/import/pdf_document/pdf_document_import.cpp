#include "import/pdf_document/pdf_document_import.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "import/pdf_document/figure_import.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_jobs.h"
#include "utils/files.h"
#include "utils/app_log.h"
#include "metadata/front_matter_lines.h"
#include "metadata/header_meta.h"
#include "metadata/metadata.h"
#include "metadata/metadata_jobs.h"
#include "metadata/pdf_title.h"
#include "metadata/text_terms.h"
#include "metadata/title.h"
#include "metadata/title_block.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::import {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const PdfDocumentImportResult& r) {
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  j = nlohmann::ordered_json::object();
  j["pages"] = r.pages;
  j["structuredPages"] = r.structured_pages;
  j["warnings"] = r.warnings;
  j["pageCount"] = r.page_count;
  j["suggestedTitle"] = optional_text(r.suggested_title);
  j["suggestedAuthor"] = optional_text(r.suggested_author);
  j["suggestedDate"] = optional_text(r.suggested_date);
  j["images"] = r.images;
  j["tables"] = r.tables;
  j["formulas"] = r.formulas;
}

std::vector<std::string> collect_page_texts(const std::vector<pdf::StructuredPage>& pages) {
  std::vector<std::string> texts;
  texts.reserve(pages.size());
  for (const auto& p : pages) texts.push_back(p.text);
  return texts;
}

namespace {

// The longest beginning of at most `limit` bytes that ends between two characters.
void cut_at_char_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

}  // namespace

bool apply_text_budget(std::vector<std::string>& pages) {
  std::size_t total = pages.empty() ? 0 : 2 * (pages.size() - 1);
  for (const auto& p : pages) total += p.size();
  if (total <= kTextBudgetBytes) return false;
  if (pages.front().size() > kTextBudgetBytes) {
    cut_at_char_boundary(pages.front(), kTextBudgetBytes);
    pages.resize(1);
    return true;
  }
  std::size_t rest = kTextBudgetBytes - pages.front().size();
  for (std::size_t i = 1; i < pages.size(); ++i) {
    if (rest <= 2) {
      pages.resize(i);
      break;
    }
    if (pages[i].size() > rest - 2) {
      cut_at_char_boundary(pages[i], rest - 2);
      pages.resize(i + 1);
      break;
    }
    rest -= pages[i].size() + 2;
  }
  return true;
}

namespace {

constexpr const char* kEncrypted = "This PDF is encrypted and cannot be imported.";
constexpr const char* kNoPages = "This PDF has no pages to import.";

// The file name's extension: the text after its last dot; a name whose only dot leads has none.
bool has_pdf_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return utils::ascii_lower(std::string_view(name).substr(dot + 1)) == "pdf";
}

std::optional<std::uint32_t> engine_page_count(const std::string& path) {
  auto count = pdf::engine_page_count_in_worker(path);
  if (!count) return std::nullopt;
  return *count;
}

std::size_t non_white_chars(const std::vector<std::string>& texts) {
  std::size_t count = 0;
  for (const auto& t : texts)
    for (std::size_t pos = 0; pos < t.size();)
      if (!utils::is_unicode_whitespace(utils::next_code_point(t, pos))) ++count;
  return count;
}

// A first page read by OCR (a scan, or a text layer too poor to keep) or without any text layer.
bool first_page_without_text_layer(const std::vector<pdf::StructuredPage>& pages) {
  if (pages.empty()) return true;
  const auto& page = pages.front();
  if (page.source_type == pdf::TextSourceType::ocr) return true;
  return std::all_of(page.chars.begin(), page.chars.end(),
                     [](const pdf::TextChar& c) { return utils::is_unicode_whitespace(c.ch); }) &&
         utils::is_blank(page.text);
}

bool has_type_sizes(const pdf::StructuredPage& page) {
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines)
      if (line.font_size && *line.font_size > 0.0f) return true;
  return false;
}

// The document's author metadata (the PDF's Author entry), or empty.
std::string author_metadata_of(const std::string& path) {
  auto info = pdf::read_pdf_info_fields_with_timeout(path, metadata::kInfoTitleLimitSeconds);
  if (!info || !info->author) return {};
  return *info->author;
}

// The title block of the first page. A first page taken from the plain-text engine carries no type
// sizes, so its text layer is laid out once more on its own (as the library import does). A
// byline the document's author metadata names is no part of it.
std::optional<std::string> first_page_title_block(const std::string& path,
                                                  const std::vector<pdf::StructuredPage>& pages,
                                                  std::string_view author_metadata) {
  if (pages.empty()) return std::nullopt;
  if (auto title = metadata::largest_type_title_block(pages.front()))
    return metadata::title_block_without_byline(title, author_metadata);
  if (has_type_sizes(pages.front()) || pages.front().source_type != pdf::TextSourceType::pdfExtract)
    return std::nullopt;
  try {
    auto layout =
        metadata::read_first_page_layout_in_worker(path, std::chrono::seconds(metadata::kFirstPageLayoutLimitSeconds));
    if (layout) return metadata::title_block_without_byline(layout->title_block, author_metadata);
  } catch (...) {
    // Without the laid-out page the front matter's own title stands.
  }
  return std::nullopt;
}

// The first page's laid-out lines, one text line each and blocks apart by a blank line. Where the
// page text sets an author block in one paragraph with the lines after it (affiliations, a date,
// the abstract), its lines stand apart here.
std::string laid_out_lines_text(const pdf::StructuredPage& page) {
  std::vector<std::string> lines;
  for (const auto& block : page.blocks) {
    if (!lines.empty()) lines.emplace_back();
    for (const auto& line : block.lines) lines.push_back(line.normalized_text);
  }
  return metadata::join_lines(lines, "\n");
}

// The title the library import gives the same file: the same sources read from it (its text
// layer, as that import reads it, the cover's title band by OCR) and the same choice. Nothing where
// that choice has no title of the file's own and falls back to its name.
std::optional<std::string> library_import_title(const std::string& path,
                                                const std::vector<pdf::StructuredPage>& pages) {
  std::vector<std::string> text_layer;
  for (const auto& page : pages)
    text_layer.push_back(page.source_type == pdf::TextSourceType::ocr ? std::string() : page.text);
  auto chosen = metadata::choose_title_and_abstract(metadata::gather_title_sources(
      path, std::move(text_layer), std::string(), metadata::default_cover_ocr()));
  if (chosen.from_fallback) return std::nullopt;
  return std::move(chosen.title);
}

// The front matter of a scan's first page. Its title is the one both imports give the file; only
// where they have none does the page's own OCR text give one, and then only a title that stands
// (no names, affiliation, date, version or running line, clause, or title run on into names). The
// page's OCR groups the title with the lines around it into one paragraph, so the title is first
// set apart on a line of its own.
metadata::FrontMatter scanned_front_matter(const std::string& path,
                                                const std::vector<pdf::StructuredPage>& pages,
                                                std::string& first_page) {
  if (auto title = library_import_title(path, pages)) {
    first_page = metadata::set_title_apart(first_page, *title);
    return metadata::analyze_front_matter(first_page, title);
  }
  auto own = metadata::analyze_front_matter(first_page);
  if (own.title && !metadata::is_plausible_ocr_title(*own.title))
    own = metadata::analyze_front_matter(first_page, std::nullopt);
  return own;
}

}  // namespace

Result<PdfDocumentImportResult> import_pdf_document_text(const pdf::PdfImportProgressSink& progress,
                                                         const std::string& raw_path,
                                                         const std::optional<std::string>& document_id,
                                                         std::optional<kernel::PdfFigureExtractionMode> mode) {
  const std::string path = utils::trim(raw_path);
  if (path.empty()) return Err("Path is empty.");
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return Err("File not found or not a file.");
  if (!has_pdf_extension(path)) return Err("Please choose a .pdf file.");
  const auto size = fs::file_size(path, ec);
  if (ec) return Errf("Cannot read file metadata: {}", ec.message());
  if (size > kMaxImportPdfBytes) return Errf("This PDF is too large to import (max {} MB).", 120);

  const bool encrypted = pdf::is_pdf_encrypted(path);
  const std::uint64_t limit = pdf::hybrid_extract_limit_for_file(path);
  auto extraction = pdf::extract_structured_pages_with_timeout(path, true, limit);
  if (!extraction) {
    if (encrypted) return Err(kEncrypted);
    return Errf(
        "No readable editable text could be extracted from this PDF; import stopped instead of inserting full-page "
        "screenshots: {}",
        extraction.error().to_string());
  }

  PdfDocumentImportResult result;
  if (extraction->ocr_regions_checked > 0)
    result.warnings.push_back(
        fmt::format("Checked {} low-quality region(s) with on-device OCR; used OCR text for {} region(s).",
                    extraction->ocr_regions_checked, extraction->ocr_regions_used));
  for (auto& w : extraction->warnings) result.warnings.push_back(std::move(w));

  std::vector<std::string> texts = collect_page_texts(extraction->pages);
  bool no_text = false;
  std::uint32_t page_count = 0;
  if (!texts.empty()) {
    metadata::strip_running_headers(texts);
    if (non_white_chars(texts) == 0) {
      if (encrypted) return Err(kEncrypted);
      no_text = true;
    }
    page_count = static_cast<std::uint32_t>(texts.size());
  } else {
    if (encrypted) return Err(kEncrypted);
    auto counted = pdf::count_pdf_pages_in_worker(path);
    if (!counted) {
      auto engine = engine_page_count(path);
      if (!engine)
        return Errf("This PDF looks incomplete or damaged and cannot be opened ({}).", counted.error().to_string());
      page_count = *engine;
    } else if (*counted == 0) {
      auto engine = engine_page_count(path);
      if (!engine) return Err(kNoPages);
      page_count = *engine;
    } else {
      page_count = *counted;
    }
    no_text = true;
  }
  if (page_count == 0) return Err(kNoPages);
  if (texts.empty()) texts.assign(page_count, std::string());

  if (no_text) {
    result.warnings.emplace_back("No readable editable text was found in this PDF.");
  } else {
    metadata::FrontMatter front;
    if (first_page_without_text_layer(extraction->pages)) {
      front = scanned_front_matter(path, extraction->pages, texts.front());
    } else {
      // The author and date lines are looked for under the title the page sets in its title type,
      // where it has one, else under the title its text gives (a page of contents gives none).
      const std::string author_metadata = author_metadata_of(path);
      auto title = first_page_title_block(path, extraction->pages, author_metadata);
      if (!title && !metadata::is_contents_page(texts.front()))
        title = metadata::extract_title(texts.front(), author_metadata);
      front = metadata::analyze_front_matter(texts.front(), std::move(title));
      // A text layer that gives no title that stands (none, or glyphs of a broken font encoding):
      // the title both imports give the file, where it has one.
      if (!front.title || !metadata::is_plausible_title(*front.title))
        if (auto title = library_import_title(path, extraction->pages)) {
          texts.front() = metadata::set_title_apart(texts.front(), *title);
          front = metadata::analyze_front_matter(texts.front(), title);
        }
    }
    // An author block the page text runs together with the lines after it (an affiliation and
    // the date on one line, the abstract) gives its author and date lines from the laid-out lines;
    // the page text keeps that paragraph whole.
    if ((!front.authors || !front.date_line) && !extraction->pages.empty()) {
      const auto laid_out = metadata::analyze_front_matter(laid_out_lines_text(extraction->pages.front()), front.title);
      if (!front.authors) front.authors = laid_out.authors;
      if (!front.date_line) front.date_line = laid_out.date_line;
    }
    // A title line holding an institution word ("A Laboratory for ...") is no author line: the
    // authors are looked for again on the page without it.
    if (front.title && front.authors &&
        metadata::collapse_whitespace(*front.title) == metadata::collapse_whitespace(*front.authors)) {
      const metadata::FrontMatter title_only{front.title, std::nullopt, std::nullopt};
      front.authors = metadata::analyze_front_matter(metadata::rewrite_front_matter(texts.front(), title_only))
                          .authors;
    }
    texts.front() = metadata::rewrite_front_matter(texts.front(), front);
    result.suggested_title = front.title;
    result.suggested_author = front.authors;
    result.suggested_date = front.date_line;
  }
  if (apply_text_budget(texts))
    result.warnings.push_back(fmt::format(
        "Text was truncated to about {} characters so the editor stays responsive; page boundaries may be merged.",
        kTextBudgetBytes));

  if (!document_id) {
    utils::append_app_log("[pdf_document_import] skipping figures: document_id not provided");
  } else if (document_id->empty()) {
    utils::append_app_log("[pdf_document_import] skipping figures: empty document_id");
  } else {
    auto figures = import_pdf_figures_into_document(path, *document_id, texts, mode, progress, result.warnings, limit);
    result.images = std::move(figures.images);
    result.tables = std::move(figures.tables);
    result.formulas = std::move(figures.formulas);
  }
  if (!result.images.empty()) {
    result.warnings.push_back(fmt::format("Imported {} figure(s) from the PDF.", result.images.size()));
  } else if (no_text && result.tables.empty() && result.formulas.empty()) {
    return Err("No readable text or images were found in this PDF.");
  }

  result.pages = std::move(texts);
  result.structured_pages = std::move(extraction->pages);
  result.page_count = page_count;
  return result;
}

Result<PdfDocumentImportResult> read_pdf_text_for_document_import(kernel::AppHandle& app, std::string path,
                                                                  std::optional<std::string> document_id,
                                                                  std::optional<kernel::PdfFigureExtractionMode> mode) {
  // A FIFO or device named as the PDF is refused before any engine opens it.
  PAPYREL_CHECK(utils::check_regular_file(path));
  pdf::PdfImportProgressSink progress = [&app](const pdf::PdfImportProgress& p) {
    try {
      app.emit(pdf::kPdfImportProgressEvent, nlohmann::ordered_json(p));
    } catch (...) {
      // A failed emission never stops the import.
    }
  };
  return utils::run_blocking_or_err(
      "PDF import task failed to run", [&] { return import_pdf_document_text(progress, path, document_id, mode); },
      "task panicked");
}

}  // namespace papyrel::import
