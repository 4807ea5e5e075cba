/*
 * Turns PDF paths given by a caller into page lists, chunks, Info fields or search lines. A
 * command that takes a path checks it first, has PDF workers read the file, and then shapes the
 * workers' answer in this process. The two folder commands share one sorted listing, so positions
 * in it are stable for an unchanged folder. Most failures return as an error text, while a missing
 * page count or missing Info fields in a parse only leave values absent. Chunk offsets count bytes
 * over the page texts laid end to end, with no separator counted.
 */
#include "import/pdf/pdf_commands.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "chunking/chunker.h"
#include "library/pdf_identity.h"
#include "pdf/mupdf_context.h"
#include "pdf/pdf_jobs.h"
#include "pdf/text_cleanup.h"
#include "utils/files.h"
#include "metadata/formatting.h"
#include "utils/text.h"

namespace papyrel::import {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Applies to each extraction call, not to a whole folder: importing ten PDFs may spend up to 1200
// seconds extracting text.
constexpr std::uint64_t kTextExtractLimitSeconds = 120;
// The timeout message of read_pdf_citation_metadata_command spells out "3s", so a change here
// needs the same change there.
constexpr auto kCitationMetadataDeadline = std::chrono::seconds(3);
// The Info fields of parse_pdf's answer, read like the library import's Info title.
constexpr std::uint64_t kInfoFieldsLimitSeconds = 10;

// Roughly the heap a JSON value holds: a node per value, its container's bookkeeping (an object
// is a list of key and value pairs), and the bytes of its strings.
std::size_t json_heap_bytes(const ojson& value) {
  constexpr std::size_t kNode = sizeof(ojson);
  // Strings of up to 15 bytes count as stored inside the string object: 15 bytes add nothing,
  // while 16 bytes add 16 + 17 = 33.
  auto text_heap = [](const std::string& s) { return s.size() > 15 ? s.size() + 17 : 0; };
  switch (value.type()) {
    case ojson::value_t::object: {
      std::size_t n = kNode + 32;
      // The recursive call already charges the member's own node, so a key adds just its string
      // object and any heap text.
      for (const auto& [key, member] : value.items())
        n += sizeof(std::string) + text_heap(key) + json_heap_bytes(member);
      return n;
    }
    case ojson::value_t::array: {
      std::size_t n = kNode + 32;
      for (const auto& element : value) n += json_heap_bytes(element);
      return n;
    }
    case ojson::value_t::string:
      return kNode + 48 + text_heap(value.get_ref<const std::string&>());
    // Numbers, booleans and null are held in the node itself and need no further allocation.
    default:
      return kNode;
  }
}

// In UTF-8 the bytes after a character's first have 10 as their top bits: of the two bytes of "é",
// 0xA9 matches and 0xC3 does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Steps back to the first byte of the character that holds `pos`. In "aé" (61 C3 A9) position 2
// becomes 1; a position past the end becomes the text's size, which counts as a boundary.
std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && is_continuation_byte(text[pos])) --pos;
  return pos;
}

// Steps forward instead, so that a window ending here keeps its last character whole: in "aé"
// position 2 becomes 3.
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos < text.size() && is_continuation_byte(text[pos])) ++pos;
  return pos;
}

}  // namespace

// The JSON library finds this overload by argument-dependent lookup. ordered_json keeps insertion
// order, so the order of these assignments is the order of the written keys.
void to_json(ojson& j, const PdfScanItem& item) {
  j = ojson::object();
  j["path"] = item.path;
  j["title"] = item.title ? ojson(*item.title) : ojson(nullptr);
  j["page_count"] = item.page_count ? ojson(*item.page_count) : ojson(nullptr);
}

// parse_pdf_command and read_pdf_citation_metadata_command both build their Info object here, so a
// key changed here changes both answers.
ojson pdf_info_fields_json(const pdf::PdfInfoFields& fields) {
  ojson j = ojson::object();
  j["title"] = fields.title ? ojson(*fields.title) : ojson(nullptr);
  j["author"] = fields.author ? ojson(*fields.author) : ojson(nullptr);
  if (fields.subject) j["subject"] = *fields.subject;
  j["total_pages"] = fields.total_pages;
  return j;
}

Status check_directory(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a path that cannot be queried does not throw; it reads as no
  // directory and gives the same error.
  if (path.empty() || !fs::is_directory(fs::path(path), ec)) return Err("Path is not a directory");
  return {};
}

void sort_paths_bytewise(std::vector<std::string>& paths) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(paths.begin(), paths.end());
}

Result<std::vector<std::string>> list_pdfs_sorted(const std::string& directory) {
  auto scanned = library::scan_pdf_files(fs::path(directory));
  if (!scanned) return Err(utils::replace_all(scanned.error(), "library folder", "directory"));
  sort_paths_bytewise(*scanned);
  // The vector lives inside `scanned`, so returning it without the move would copy all the paths.
  return std::move(*scanned);
}

// Only the last extension goes: "a/paper.v2.pdf" gives "paper.v2". A path that ends in a separator
// has no file name and gives none, as do "." and "..".
std::optional<std::string> file_stem_text(const std::string& path) {
  fs::path p(path);
  if (!p.has_filename()) return std::nullopt;
  const std::string name = p.filename().string();
  if (name == "." || name == "..") return std::nullopt;
  std::string stem = p.stem().string();
  if (stem.empty()) return std::nullopt;
  // A name that is not UTF-8 is shown with U+FFFD in place of its other bytes.
  return utils::to_valid_utf8(stem);
}

std::string display_name_of(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.empty()) return "Unknown";
  return utils::to_valid_utf8(name);
}

// If two pages of 100 and 50 bytes give 3 and 2 chunks, the second page's chunks get the indexes 3
// and 4 and are cut with the base offset 100.
std::vector<chunking::Chunk> chunk_document_pages(const std::vector<std::string>& pages,
                                                  const std::string& document_id) {
  std::vector<chunking::Chunk> all;
  std::uint32_t counter = 0;
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const auto page_number = static_cast<std::uint32_t>(k + 1);
    auto chunks = chunking::chunk_page_text(pages[k], page_number, document_id, offset, std::nullopt);
    for (std::size_t j = 0; j < chunks.size(); ++j) {
      auto& chunk = chunks[j];
      // Replaces whatever index and id the chunk carries with document-wide ones. The id is built
      // from the new index, so the index must be set first.
      chunk.chunk_index = counter + static_cast<std::uint32_t>(j);
      chunk.id = fmt::format("chunk-{}-{}-{}", document_id, page_number, chunk.chunk_index);
      all.push_back(std::move(chunk));
    }
    counter += static_cast<std::uint32_t>(chunks.size());
    // Grows even when a page gives no chunks, so the offsets of later pages still match the joined
    // text.
    offset += pages[k].size();
  }
  return all;
}

Result<std::vector<PdfScanItem>> scan_pdf_directory_command(const std::string& path) {
  PAPYREL_CHECK(check_directory(path));
  PAPYREL_TRY(auto paths, list_pdfs_sorted(path));
  std::vector<PdfScanItem> items;
  items.reserve(paths.size());
  for (auto& p : paths) {
    PdfScanItem item;
    item.title = file_stem_text(p);
    // A failed count leaves page_count empty and keeps the file in the list, so one unreadable PDF
    // does not end the scan.
    if (auto count = pdf::count_pdf_pages_in_worker(p)) item.page_count = *count;
    // Moved last, because the title and the page count are both read from `p`.
    item.path = std::move(p);
    items.push_back(std::move(item));
  }
  return items;
}

// Unlike the scan, the first PDF whose text cannot be extracted ends the call, and the documents
// already built are dropped.
Result<std::vector<library::LibraryDocument>> import_pdf_directory_command(const std::string& directory_path,
                                                                 const std::string& document_id_prefix) {
  PAPYREL_CHECK(check_directory(directory_path));
  PAPYREL_TRY(auto paths, list_pdfs_sorted(directory_path));
  std::vector<library::LibraryDocument> docs;
  docs.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    auto pages = pdf::extract_text_by_pages_with_timeout(path, kTextExtractLimitSeconds);
    if (!pages) return Errf("Failed to extract text from PDF {}: {}", path, pages.error().to_string());
    library::LibraryDocument doc;
    // Ids count from 0 and fallback titles from 1: with the prefix "lib" the second PDF is
    // "lib-1", or "Document 2" when it has no stem. A new file that sorts earlier shifts the ids
    // after it.
    doc.document_id = fmt::format("{}-{}", document_id_prefix, i);
    doc.title = file_stem_text(path).value_or(fmt::format("Document {}", i + 1));
    doc.file_path = path;
    doc.total_pages = static_cast<std::uint32_t>(pages->size());
    // Needs document_id set above, since each chunk id contains it.
    doc.chunks = chunk_document_pages(*pages, doc.document_id);
    docs.push_back(std::move(doc));
  }
  return docs;
}

Result<ojson> parse_pdf_command(const std::string& file_path) {
  PAPYREL_CHECK(utils::check_regular_file(file_path));
  auto pages = pdf::extract_text_by_pages_with_timeout(file_path, kTextExtractLimitSeconds);
  if (!pages) return Errf("Failed to extract text from PDF: {}", pages.error().to_string());
  // The answer holds each page's text twice (as text and in its segments): it counts against the
  // same budget as the extraction, so a document of many large pages ends with the memory error
  // instead of an answer the host cannot hold.
  pdf::mupdf::MemoryBudget answer_budget(pdf::mupdf::configured_memory_budget_bytes());
  ojson page_list = ojson::array();
  for (std::size_t k = 0; k < pages->size(); ++k) {
    chunking::PDFPage page;
    page.page_number = static_cast<std::uint32_t>(k + 1);
    // Empties the strings one by one but leaves the vector's length alone, so pages->size() still
    // gives total_pages below.
    page.text = std::move((*pages)[k]);
    page.formatted_segments = metadata::format_text_segments(page.text);
    ojson page_json(page);
    // The answer line the host writes holds the page's text once more for each copy.
    if (!answer_budget.charge(json_heap_bytes(page_json) + 2 * page.text.size()))
      return Errf("Failed to extract text from PDF: {}", pdf::mupdf::kDocumentMemoryError);
    page_list.push_back(std::move(page_json));
  }
  // Info fields never fail the call: a worker that gives none leaves them absent.
  const auto texts = pdf::read_pdf_info_fields_with_timeout(file_path, kInfoFieldsLimitSeconds)
                         .value_or(pdf::PdfInfoTexts{});
  pdf::PdfInfoFields fields;
  fields.title = texts.title;
  fields.author = texts.author;
  fields.subject = texts.subject;
  // Taken from the extracted pages, so the total is present even when the Info worker gave
  // nothing.
  fields.total_pages = static_cast<std::uint32_t>(pages->size());
  // The answer is an array of two elements: the page list, then the Info object.
  ojson result = ojson::array();
  result.push_back(std::move(page_list));
  result.push_back(pdf_info_fields_json(fields));
  return result;
}

// Takes page numbers from the caller and leaves indexes and ids as chunk_page_text made them,
// unlike chunk_document_pages. Offsets follow the order of `pages`, not their numbers.
std::vector<chunking::Chunk> chunk_pdf_pages_command(const std::vector<chunking::PDFPage>& pages,
                                                    const std::string& document_id,
                                                    const std::optional<chunking::ChunkingOptions>& options) {
  std::vector<chunking::Chunk> all;
  std::uint64_t offset = 0;
  for (const auto& page : pages) {
    auto chunks = chunking::chunk_page_text(page.text, page.page_number, document_id, offset, options);
    all.insert(all.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
    offset += page.text.size();
  }
  return all;
}

Result<ojson> read_pdf_citation_metadata_command(const std::string& file_path) {
  PAPYREL_CHECK(utils::check_regular_file(file_path));
  // The task runs in a PDF worker, which is killed at the deadline.
  auto fields = pdf::read_pdf_info_metadata_with_timeout(file_path, kCitationMetadataDeadline);
  if (!fields && fields.error().kind == pdf::PdfWorkerError::Kind::TimedOut)
    return Err("PDF Info metadata read timed out after 3s");
  if (!fields) return Errf("PDF Info metadata task failed: {}", fields.error().to_string());
  return pdf_info_fields_json(*fields);
}

std::vector<std::string> search_text_positions(const std::string& cleaned_text, const std::string& search_term) {
  const std::string lowered_text = utils::to_lower(cleaned_text);
  const std::string lowered_term = utils::to_lower(search_term);
  const std::size_t n = search_term.size();
  std::vector<std::string> entries;
  std::size_t s = 0;
  // The bound includes the end, so an empty term also matches there: in "ab" it gives the
  // positions 0, 1 and 2.
  while (s <= lowered_text.size()) {
    const std::size_t p = lowered_text.find(lowered_term, s);
    if (p == std::string::npos) break;
    // The window is cut from the cleaned text, so the context keeps its letter case; its bounds
    // never split a character.
    const std::size_t from = floor_char_boundary(cleaned_text, p >= 100 ? p - 100 : 0);
    // A 5-byte term found at byte 250 gets the window 150 to 355, and at byte 40 the window 0 to
    // 145. The start is held at 0 there because the unsigned subtraction would wrap.
    const std::size_t to = ceil_char_boundary(cleaned_text, std::min(cleaned_text.size(), p + n + 100));
    std::string window = from < to ? cleaned_text.substr(from, to - from) : std::string();
    // Line breaks become spaces so that an entry stays on one line.
    std::replace(window.begin(), window.end(), '\n', ' ');
    std::replace(window.begin(), window.end(), '\r', ' ');
    entries.push_back(fmt::format("Position {}: ...{}...", p, window));
    if (p >= lowered_text.size()) break;  // an empty term matched at the very end
    // Moves on by one character rather than by the term's length, which finds overlapping matches:
    // "aa" in "aaaa" is reported at 0, 1 and 2.
    s = ceil_char_boundary(lowered_text, p + 1);
  }
  return entries;
}

Result<std::vector<std::string>> debug_search_pdf_text_command(const std::string& file_path,
                                                              const std::string& search_term) {
  PAPYREL_CHECK(utils::check_regular_file(file_path));
  auto pages = pdf::plain_text_pages_with_timeout(file_path, kTextExtractLimitSeconds);
  if (!pages) return Errf("Failed to extract text from PDF: {}", pages.error().to_string());
  // Pages are joined before cleaning, so reported positions count bytes of the whole cleaned text
  // and not of a page.
  std::string whole;
  for (std::size_t k = 0; k < pages->size(); ++k) {
    if (k) whole += "\n\n";
    whole += (*pages)[k];
  }
  return search_text_positions(pdf::clean_extracted_pdf_text(whole), search_term);
}

}  // namespace papyrel::import
