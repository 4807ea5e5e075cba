// The second, independent text engine: plain text per page from the PDF bytes (Poppler), cleaned.
// It shares nothing with the native engine and takes no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::pdf_import {

// Cleaned page texts in page order; "Failed to read PDF: {}" when the file cannot be read, else
// the first attempt's "Failed to extract text by pages: {}" when neither the whole file nor its
// prefix up to the last "%%EOF" can be read. Other modules know this function as pdf_extract_pages.
Result<std::vector<std::string>> plain_text_pages(const std::string& path);

// Cleaned page texts of PDF bytes, or "Failed to extract text by pages: {}".
Result<std::vector<std::string>> extract_pages_from_pdf_bytes(std::string_view bytes);

// The length that keeps everything up to the last "%%EOF" and at most one CR and one LF after
// it; nothing when no such cut would remove anything.
std::optional<std::size_t> truncate_after_last_eof(std::string_view bytes);

}  // namespace papyrel::pdf_import
