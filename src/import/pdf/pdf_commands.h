// Commands that read PDFs named by the user interface without touching any library: list a
// folder's PDFs, read and chunk every PDF of a folder, parse one PDF into pages, chunk pages,
// read a PDF's information fields, and search a PDF's plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunking/chunk.h"
#include "library/library_document.h"
#include "pdf/pdf_document.h"
#include "utils/result.h"

namespace papyrel::import {

// One PDF of a folder listing; all three keys always written.
struct PdfScanItem {
  std::string path;
  std::optional<std::string> title;
  std::optional<std::uint32_t> page_count;
};
void to_json(nlohmann::ordered_json& j, const PdfScanItem& item);

// `title` and `author` null when absent, `subject` omitted when absent, then `total_pages`.
nlohmann::ordered_json pdf_info_fields_json(const pdf::PdfInfoFields& fields);

// ---- shared steps ----

// "Path is not a directory" unless `path` names an existing folder (links followed).
Status check_directory(const std::string& path);
// The PDFs below the folder in byte order of their path texts; the scan's error speaks of the
// "directory" instead of the "library folder".
Result<std::vector<std::string>> list_pdfs_sorted(const std::string& directory);
// Byte-wise ascending order of path texts (no case folding, no numeric order).
void sort_paths_bytewise(std::vector<std::string>& paths);
// The last component without its final extension, shown with U+FFFD for bytes that are not
// UTF-8; none when the path has no file name.
std::optional<std::string> file_stem_text(const std::string& path);
// The last component shown the same way; "Unknown" without one.
std::string display_name_of(const std::string& path);
// Chunks every page (page numbers from 1, offsets across the pages laid end to end) and numbers
// the chunks across the document: indexes from 0, ids "chunk-{doc}-{page}-{index}".
std::vector<chunking::Chunk> chunk_document_pages(const std::vector<std::string>& pages,
                                                  const std::string& document_id);

// ---- command bodies ----

Result<std::vector<PdfScanItem>> scan_pdf_directory_command(const std::string& path);
Result<std::vector<library::LibraryDocument>> import_pdf_directory_command(const std::string& directory_path,
                                                                 const std::string& document_id_prefix);
Result<nlohmann::ordered_json> parse_pdf_command(const std::string& file_path);
std::vector<chunking::Chunk> chunk_pdf_pages_command(const std::vector<chunking::PDFPage>& pages,
                                                    const std::string& document_id,
                                                    const std::optional<chunking::ChunkingOptions>& options);
Result<nlohmann::ordered_json> read_pdf_citation_metadata_command(const std::string& file_path);
Result<std::vector<std::string>> debug_search_pdf_text_command(const std::string& file_path,
                                                              const std::string& search_term);

// The entries "Position {}: ...{}..." for every (overlapping) match of the lowercased term in the
// lowercased cleaned text, each with up to 100 bytes of the cleaned text on either side.
std::vector<std::string> search_text_positions(const std::string& cleaned_text, const std::string& search_term);

}  // namespace papyrel::import
