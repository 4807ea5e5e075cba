/*
 * Extracts cleaned text page by page with Poppler and finds where a PDF with trailing bytes can be
 * cut. Extraction by path tries the whole file, then the bytes up to the last end marker, and
 * reports the first error if both fail. The reason for a rejected file travels through a
 * per-thread string that is cleared before each parse.
 */
#include "pdf_import/plain_text.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "pdf_import/text_cleanup.h"
#include "utils/files.h"

namespace papyrel::pdf_import {

namespace {

// The engine reports why it rejected a file only through a process-wide message hook; each thread
// keeps the last message it produced, so concurrent extractions do not see each other's messages.
thread_local std::string t_last_engine_message;

void remember_engine_message(const std::string& message, void*) { t_last_engine_message = message; }

void install_message_hook() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(remember_engine_message, nullptr); });
}

std::string engine_failure(const char* fallback) {
  std::string message = t_last_engine_message.empty() ? std::string(fallback) : t_last_engine_message;
  // Cleared once reported, so a later failure on this thread cannot repeat it.
  t_last_engine_message.clear();
  return message;
}

}  // namespace

std::optional<std::size_t> truncate_after_last_eof(std::string_view bytes) {
  const std::size_t pos = bytes.rfind("%%EOF");
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t n = bytes.size();
  std::size_t e = pos + 5;
  if (e == n) return std::nullopt;
  // Steps over one line ending after the marker. With the marker at 100 and CR LF behind it, the
  // cut is 107; data that ends there gives no result, since cutting would change nothing.
  if (bytes[e] == '\r') ++e;
  if (e < n && bytes[e] == '\n') ++e;
  if (e < n) return e;
  return std::nullopt;
}

Result<std::vector<std::string>> extract_pages_from_pdf_bytes(std::string_view bytes) {
  install_message_hook();
  t_last_engine_message.clear();
  // Poppler takes the length as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return Err("Failed to extract text by pages: file too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return Errf("Failed to extract text by pages: {}", engine_failure("the document could not be parsed"));
  if (doc->is_locked()) return Err("Failed to extract text by pages: the document is encrypted");
  const int count = doc->pages();
  std::vector<std::string> pages;
  pages.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created stays empty but still adds an entry, which keeps index i on
    // page i.
    std::string raw;
    if (page) {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      raw.assign(utf8.begin(), utf8.end());
    }
    // The engine ends pages with a form feed; it is layout, not text.
    while (!raw.empty() && (raw.back() == '\f')) raw.pop_back();
    pages.push_back(clean_extracted_pdf_text(raw));
  }
  return pages;
}

Result<std::vector<std::string>> plain_text_pages(const std::string& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) return Errf("Failed to read PDF: {}", bytes.error());
  auto first = extract_pages_from_pdf_bytes(*bytes);
  if (first) return first;
  const auto cut = truncate_after_last_eof(*bytes);
  if (!cut) return first;
  // The retry views the buffer already read, so the file is not opened again.
  auto retry = extract_pages_from_pdf_bytes(std::string_view(*bytes).substr(0, *cut));
  if (retry) return retry;
  return first;
}

}  // namespace papyrel::pdf_import
