// Fetching one PDF from the web, given an ordered list of candidate links for the same paper (a
// landing page, a publisher link, a repository copy). The list is widened with publisher-specific
// variants, then tried link by link until one answer is a plausible, complete PDF. Every link and
// every redirect passes the PDF URL guard (pdf_url_guard.h) through the client the caller built.
//
// Nothing reaches the disk before a body has passed every check. The whole body is then written
// to an exclusively created temporary sibling of the target ("<target>.pdf.part-<ms>"), flushed
// and renamed onto the target, so the target never holds a partial or rejected download. The
// target itself is never removed here: the caller may have reserved it (an empty file created
// exclusively), and only the caller knows whether the file is its own.
//
// Cancelling: the flag is read before each attempt, and the HTTP client looks at it every few
// tens of milliseconds while a request or a body read is pending.
//
// Completeness: a body must end where the server said it would (its length or its chunked coding;
// the client refuses one that breaks off before); a body the server sent without saying where it
// ends must also hold a reachable cross-reference ("Connection closed before the whole PDF
// arrived" otherwise).
//
// Each failed attempt writes one line "[OpenAlexSearch] download fail url={} err={}" to standard
// error.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http_client.h"
#include "utils/result.h"

namespace papyrel::downloads {

namespace http = utils::http;

inline constexpr std::uint64_t kPdfSizeLimitBytes = 80ull * 1024 * 1024;
inline constexpr std::size_t kPdfMinimumBytes = 100;

// Removes every entry equal to an earlier one once ASCII letters are lower-cased; the kept
// entries keep their order and letter case.
void dedupe_candidate_urls(std::vector<std::string>& urls);

// Each candidate followed by its publisher variants (a direct-download form of an online-library
// link, "/doi/pdf/" -> "/doi/pdfdirect/", "/doi/epdf/" -> "/doi/pdf/"), deduplicated.
std::vector<std::string> expand_candidate_urls(const std::vector<std::string>& candidates);

// The checks of a complete body: "Response too small to be a PDF", "URL returned HTML, not a PDF"
// (HTML markers in the first 400 bytes after any leading white space, or a text/html content
// type), "Response failed PDF structure validation" ("%PDF-" within the first 1024 bytes and
// "%%EOF" within the last 32768). `content_type` is the lower-cased header value, or empty.
Status check_pdf_body(std::string_view body, std::string_view content_type);

// Whether the body reads as a whole file: the "startxref" before its last "%%EOF" names an offset
// inside the file where a cross-reference section ("xref") or stream ("12 0 obj") begins. A body
// whose end the server did not announce (no length, no chunked coding) ends wherever the
// connection closed; only this check tells a whole file from the first part of one (a linearized
// PDF cut after its first-page section ends with "startxref 0 %%EOF").
bool cross_reference_reachable(std::string_view body);

// Tries the expanded candidates one after another. Success: a complete PDF now lies at `target`
// (whose folder exists; the target is absent or an empty file the caller reserved). Failure:
// "Download cancelled" when the flag was set before an attempt, else
// "All {N} OA URL{s} failed; last error: {last attempt's error}".
Status download_pdf_from_url(const http::Client& client, const std::vector<std::string>& candidates,
                             const std::filesystem::path& target, const std::atomic<bool>* cancel);

}  // namespace papyrel::downloads
