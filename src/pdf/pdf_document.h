// Facts about a PDF that the text engines do not give: Info title/author/subject, the page count
// of the page tree and whether the file is encrypted. Read through the PDF object model in a
// context of its own, independent of the native engine and outside its process-wide lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

struct fz_context;
struct pdf_document;

namespace papyrel::pdf {

// A page count that the object model cannot back: the count the page tree claims and the pages
// it actually holds.
struct PageTreeShortfall {
  std::uint64_t claimed = 0;
  std::uint64_t found = 0;
};

// A parsed PDF (object model). Movable, owns its reader context.
class PdfDocument {
 public:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  std::uint32_t page_count() const;
  // Whether finding a page by its number is cheap (the engine's page map is built: not for a tree
  // too deep for it, whose pages cost a walk of all its levels each).
  bool pages_mapped() const;
  // Set when the page tree claimed more pages than its nodes hold (the document reads as the pages
  // it holds: see prepare_page_tree).
  std::optional<PageTreeShortfall> page_tree_shortfall() const;
  Impl& impl() const { return *impl_; }
  // The reader's own context and document, for modules that walk the object model themselves
  // (on the thread that holds this document).
  fz_context* engine_context() const;
  pdf_document* engine_document() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct PdfInfoTexts {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> subject;
};

struct PdfInfoFields {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::uint32_t total_pages = 0;
  std::optional<std::string> subject;
};

// "Failed to load PDF: {}"; retried once on the file cut after the last "%%EOF". The file is read
// through the reader's stream in pieces, never whole.
Result<PdfDocument> load_pdf_document(const std::string& path);

// Makes finding a page by its number cost nothing, however the page tree is shaped (a flat list
// of n pages costs the square of n otherwise): builds the engine's page map. A tree whose counts
// claim other numbers than the pages its nodes hold (a billion claimed, one held) has its counts
// set, in memory, to what it holds first, so every page it holds can be read. True when the map
// was built; release it with release_page_tree before the document goes.
bool prepare_page_tree(fz_context* ctx, pdf_document* doc);
void release_page_tree(fz_context* ctx, pdf_document* doc);

// Number of pages in the page tree, or the load error.
Result<std::uint32_t> count_pdf_pages(const std::string& path);

// Never fails: an unloadable file gives three absent texts.
PdfInfoTexts read_pdf_info_fields(const std::string& path);
std::optional<std::string> read_info_string(const PdfDocument& doc, std::string_view key);

// Decodes the bytes of a PDF text string: UTF-16 with either byte-order mark, UTF-8, else
// StandardEncoding; then white space folded. Absent when nothing is left.
std::optional<std::string> decode_info_string_bytes(std::string_view bytes);

// The character StandardEncoding assigns to a byte, or 0 when it assigns none.
char32_t standard_encoding_char(unsigned char byte);

// From the raw bytes (read in pieces): does the last trailer name an encryption dictionary. Never
// fails.
bool is_pdf_encrypted(const std::string& path);
bool bytes_look_encrypted(std::string_view bytes);

// Whether the page (0-based) shows more than `limit` bytes of text: the strings of its
// text-showing operators, in its content, the forms that draws and its annotations' appearances.
// Counting stops once past the limit; a page whose counting needs more memory than the job's budget
// has left counts as past it. The error is the engine's when the page cannot be read.
Result<bool> page_text_exceeds(const PdfDocument& doc, std::uint32_t index, std::uint64_t limit);


// Set when the document's page tree claims more pages than it holds; absent otherwise, and when
// the file cannot be loaded.
std::optional<PageTreeShortfall> find_page_tree_shortfall(const std::string& path);

// The PDF Info metadata task: Info texts and the page count (0 when counting fails).
PdfInfoFields read_pdf_info_metadata(const std::string& path);

}  // namespace papyrel::pdf
