// The second, independent text engine: plain text per page from the PDF file (Poppler), cleaned.
// It shares nothing with the native engine and takes no lock. The engine reads the file in pieces
// through its own stream; the "%%EOF" retry reads a copy of the file's head.
//
// Text does not pay for drawing here either (pdf/page_work.h): a page that keeps a reader busy past
// its work limit is given up, its text left empty for the native engine's to be used; the engine
// cannot be stopped inside a page, so that reader is left to finish on its own (it touches nothing
// the call returned) and another reader takes the remaining pages. In a PDF worker the worker then
// ends after the job.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::pdf {

// What a caller wants done with each cleaned page. `start` gets the page count before any page;
// `page` then runs once per page once every page is read (a page is cleaned when the words of the
// whole document are known); pages are cleaned on several threads at once, so calls for different
// pages may overlap. Both may be empty.
struct PlainPageVisitor {
  std::function<void(std::size_t page_count)> start;
  std::function<void(std::size_t index, const std::string& cleaned)> page;
};

// Cleaned page texts in page order; "Failed to read PDF: {}" when the file cannot be read, else
// the first attempt's "Failed to extract text by pages: {}" when neither the whole file nor its
// prefix up to the last "%%EOF" can be read. A page whose text layer is past the character cap is
// not read: the job's memory budget notes it and the error names it ("Failed to extract text by
// pages: PDF page {} needs more memory than allowed"). Other modules know this function as
// pdf_extract_pages.
Result<std::vector<std::string>> plain_text_pages(const std::string& path);
Result<std::vector<std::string>> plain_text_pages(const std::string& path, const PlainPageVisitor& visitor);

// Cleaned page texts of the PDF file (no retry), or "Failed to extract text by pages: {}".
Result<std::vector<std::string>> extract_pages_from_pdf_file(const std::string& path,
                                                             const PlainPageVisitor& visitor = {});

// What an engine says of a file in which it finds no page.
inline constexpr const char* kNoPageError = "no page could be read from the file";

// The length that keeps everything up to the last "%%EOF" and at most one CR and one LF after
// it; nothing when no such cut would remove anything.
std::optional<std::size_t> truncate_after_last_eof(std::string_view bytes);

}  // namespace papyrel::pdf
