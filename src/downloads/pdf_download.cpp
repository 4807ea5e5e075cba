/*
 * Obtains a PDF by trying links in order until one yields an acceptable body. The candidate list
 * is first expanded and deduplicated; each link is then validated, requested, read fully into
 * memory, checked for size, markup and structure, and written to disk as the last step. An attempt
 * reports failure as a status, so the outer loop can log it and go on to the next link. The
 * structure checks are separate functions without I/O, and the cross-reference check runs only for
 * bodies whose end the server did not announce.
 */
#include "downloads/pdf_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "downloads/pdf_url_guard.h"
#include "utils/app_log.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOnlineLibraryHost = "onlinelibrary.wiley.com";
constexpr std::size_t kHtmlSniffBytes = 400;
constexpr std::size_t kHeaderWindowBytes = 1024;
constexpr std::size_t kTrailerWindowBytes = 32768;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
    "Safari/537.36";
constexpr const char* kAccept = "application/pdf,application/octet-stream;q=0.9,*/*;q=0.8";
constexpr const char* kAcceptLanguage = "en-US,en;q=0.9";

using utils::contains;

std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, at)) + std::string(to) + std::string(text.substr(at + from.size()));
}

// The direct-download form of an online-library link ".../doi/<doi>", or nothing.
std::optional<std::string> online_library_direct_link(std::string_view candidate) {
  constexpr std::string_view kDoi = "/doi/";
  auto first = candidate.find(kDoi);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view doi_part = candidate.substr(first + kDoi.size());
  // Keeps just the part up to a second "/doi/"; the loops below then drop the view prefix and
  // trailing slashes. "/doi/pdf/10.1/x/" gives "10.1/x" and the link path
  // "/doi/pdfdirect/10.1/x?download=true".
  if (auto next = doi_part.find(kDoi); next != std::string_view::npos) doi_part = doi_part.substr(0, next);
  while (doi_part.substr(0, 4) == "pdf/") doi_part.remove_prefix(4);
  while (doi_part.substr(0, 10) == "pdfdirect/") doi_part.remove_prefix(10);
  if (doi_part.empty()) return std::nullopt;
  while (!doi_part.empty() && doi_part.back() == '/') doi_part.remove_suffix(1);
  return fmt::format("https://{}/doi/pdfdirect/{}?download=true", kOnlineLibraryHost, doi_part);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Printable ASCII, spaces and tabs only, lower-cased; anything else counts as no content type.
std::string content_type_of(const http::Headers& headers) {
  auto value = headers.first("content-type");
  if (!value) return {};
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return {};
  }
  return utils::ascii_lower(*value);
}

std::string os_error() { return std::strerror(errno); }

// Writes the body to an exclusively created "<target>.pdf.part-<ms>", flushes it and renames it
// onto the target. A failure closes and removes the temporary file.
Status commit_pdf(const fs::path& target, std::string_view body) {
  const std::uint64_t stamp = now_ms();
  fs::path temp;
  int fd = -1;
  // Each name already taken moves the stamp on by one, up to 1000 tries; any other error stops the
  // search at once.
  for (std::uint64_t k = 0; k < 1000; ++k) {
    temp = target;
    // Replaces ".pdf" by ".pdf.part-<stamp>", so the temporary file lies in the target's own
    // folder, where the rename needs no copy across file systems.
    temp.replace_extension(fmt::format("pdf.part-{}", stamp + k));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Errf("Create file: {}", os_error());
  auto fail = [&](const char* step) -> Status {
    // The message is built first because close and unlink may overwrite errno.
    std::string message = fmt::format("{}: {}", step, os_error());
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(std::move(message));
  };
  for (std::size_t written = 0; written < body.size();) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Write file");
    }
    // write may take fewer bytes than asked: of 10 bytes it may store 6, and the next round sends
    // the other 4.
    written += static_cast<std::size_t>(n);
  }
  // Flushing before the rename keeps a crash from leaving the final name on a file whose data had
  // not reached the disk.
  if (::fsync(fd) != 0) return fail("Sync file");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("Commit PDF");
  ::close(fd);
  return Ok();
}

// A null flag means the caller offers no way to cancel.
bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

Status attempt_download(const http::Client& client, const std::string& url, const fs::path& target,
                        const std::atomic<bool>* cancel) {
  PAPYREL_TRY(auto parsed, validate_pdf_url(url));
  parsed.fragment.reset();  // never sent
  http::Request request;
  request.url = parsed.href();
  request.headers = {{"User-Agent", kUserAgent}, {"Accept", kAccept}, {"Accept-Language", kAcceptLanguage}};
  request.limits.reply = {kPdfSizeLimitBytes, "a PDF"};

  auto transfer = http::send(client, request, cancel);
  if (!transfer) {
    if (transfer.error().kind == http::HttpError::Kind::kAborted) return Err("Download cancelled");
    return Errf("Download failed: {}", transfer.error().text());
  }
  const long status = (*transfer)->status();
  if (status < 200 || status > 299) {
    const auto reason = http::status_reason(status);
    return reason.empty() ? Errf("HTTP {}", status) : Errf("HTTP {} {}", status, reason);
  }
  const std::string content_type = content_type_of((*transfer)->headers());
  const auto too_large = [] { return Errf("PDF exceeds {} MiB limit", kPdfSizeLimitBytes >> 20); };
  // The announced length is tested before the reserve below, so an oversized claim costs no
  // memory; a body without a length is stopped by the reply limit, reported as kTooLarge.
  const auto length = (*transfer)->announced_length();
  if (length && *length > kPdfSizeLimitBytes) return too_large();

  std::string body;
  if (length) body.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    auto block = (*transfer)->next_block(cancel);
    if (!block) {
      if (block.error().kind == http::HttpError::Kind::kAborted) return Err("Download cancelled");
      if (block.error().kind == http::HttpError::Kind::kTooLarge) return too_large();
      return Errf("Read body: {}", block.error().text());
    }
    if (!*block) break;
    body += **block;
  }
  PAPYREL_CHECK(check_pdf_body(body, content_type));
  if (!(*transfer)->body_end_announced() && !cross_reference_reachable(body))
    return Err("Connection closed before the whole PDF arrived");
  return commit_pdf(target, body);
}

}  // namespace

void dedupe_candidate_urls(std::vector<std::string>& urls) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(urls.size());
  for (auto& url : urls)
    if (seen.insert(utils::ascii_lower(url)).second) kept.push_back(std::move(url));
  urls = std::move(kept);
}

std::vector<std::string> expand_candidate_urls(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    // The candidate goes in ahead of its variants, and these come from the candidate only, not
    // from each other: "/doi/epdf/10.1/x" on another host adds "/doi/pdf/10.1/x" but no
    // "pdfdirect" form.
    out.push_back(candidate);
    const std::string lower = utils::ascii_lower(candidate);
    if (contains(lower, kOnlineLibraryHost) && contains(lower, "/doi/")) {
      if (auto direct = online_library_direct_link(candidate)) out.push_back(std::move(*direct));
    }
    // The test uses the lower-cased copy, the replacement the original text; where the letter case
    // differs nothing is replaced, and the resulting duplicate is removed at the end.
    if (contains(lower, "/doi/pdf/")) out.push_back(replace_first(candidate, "/doi/pdf/", "/doi/pdfdirect/"));
    if (contains(lower, "/doi/epdf/")) out.push_back(replace_first(candidate, "/doi/epdf/", "/doi/pdf/"));
  }
  dedupe_candidate_urls(out);
  return out;
}

Status check_pdf_body(std::string_view body, std::string_view content_type) {
  if (body.size() < kPdfMinimumBytes) return Err("Response too small to be a PDF");
  // A page padded with blanks (or a byte-order mark) before its markup is HTML all the same.
  std::string_view rest = body;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  // For a body of blanks only, find_first_not_of gives npos; the min turns that into the full
  // length, which remove_prefix may take.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\f")));
  const std::string head = utils::ascii_lower(rest.substr(0, kHtmlSniffBytes));
  if (contains(head, "<!doctype") || contains(head, "<html") || contains(content_type, "text/html"))
    return Err("URL returned HTML, not a PDF");
  const std::string_view header_window = body.substr(0, kHeaderWindowBytes);
  // A body shorter than the window is taken whole, as the subtraction would wrap around; one of
  // 40000 bytes is searched from byte 7232 on.
  const std::string_view trailer_window =
      body.size() > kTrailerWindowBytes ? body.substr(body.size() - kTrailerWindowBytes) : body;
  if (!contains(header_window, "%PDF-") || !contains(trailer_window, "%%EOF"))
    return Err("Response failed PDF structure validation");
  return Ok();
}

namespace {

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

// Digits at `pos` after white space: their value and the position after them.
std::optional<std::pair<std::uint64_t, std::size_t>> number_at(std::string_view body, std::size_t pos) {
  while (pos < body.size() && is_pdf_space(body[pos])) ++pos;
  const std::size_t start = pos;
  // At most 19 digits are read, and the largest such number, just under 10^19, still fits in 64
  // bits, so the value cannot wrap.
  std::uint64_t value = 0;
  while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9' && pos - start < 19)
    value = value * 10 + static_cast<std::uint64_t>(body[pos++] - '0');
  if (pos == start) return std::nullopt;
  return std::pair(value, pos);
}

}  // namespace

bool cross_reference_reachable(std::string_view body) {
  // An updated PDF can hold several "%%EOF" marks, so both searches run backwards and use the
  // last.
  const std::size_t eof = body.rfind("%%EOF");
  if (eof == std::string_view::npos) return false;
  const std::size_t startxref = body.rfind("startxref", eof);
  if (startxref == std::string_view::npos) return false;
  // The 9 is the length of "startxref". With "startxref 116 %%EOF" the offset is 116, and the body
  // from byte 116 on must start with "xref" or an object header.
  const auto offset = number_at(body, startxref + 9);
  // The cross-reference lies before the startxref that names it, so an offset at or after that
  // keyword is refused, as is 0.
  if (!offset || offset->first == 0 || offset->first >= startxref) return false;
  std::size_t at = static_cast<std::size_t>(offset->first);
  while (at < body.size() && is_pdf_space(body[at])) ++at;
  if (body.substr(at).starts_with("xref")) return true;
  // A cross-reference stream: "<object number> <generation> obj".
  auto object = number_at(body, at);
  if (!object || object->second == at) return false;
  // number_at returns the position after the digits, so the parts are read in a chain: "12 0 obj"
  // yields 12, then 0, and leaves the keyword.
  auto generation = number_at(body, object->second);
  if (!generation) return false;
  std::size_t keyword = generation->second;
  while (keyword < body.size() && is_pdf_space(body[keyword])) ++keyword;
  return body.substr(keyword).starts_with("obj");
}

Status download_pdf_from_url(const http::Client& client, const std::vector<std::string>& candidates,
                             const fs::path& target, const std::atomic<bool>* cancel) {
  const std::vector<std::string> urls = expand_candidate_urls(candidates);
  // Stands as the reason when the list is empty: "All 0 OA URLs failed; last error: Download
  // failed".
  std::string last_error = "Download failed";
  for (const auto& url : urls) {
    // Checked ahead of each link, so cancelling during one attempt also stops the ones after it.
    // When the interrupted link is the last, "Download cancelled" appears as the last error of the
    // closing message instead.
    if (cancelled(cancel)) return Err("Download cancelled");
    auto attempt = attempt_download(client, url, target, cancel);
    if (attempt) return Ok();
    utils::log_stderr(fmt::format("[OpenAlexSearch] download fail url={} err={}", url, attempt.error()));
    last_error = std::move(attempt).error();
  }
  // The count covers the expanded list, so a single candidate can be reported as two or more.
  return Errf("All {} OA URL{} failed; last error: {}", urls.size(), urls.size() == 1 ? "" : "s", last_error);
}

}  // namespace papyrel::downloads
