/*
 * Prepares request URLs, hides their query values in messages and turns raw reply bytes into UTF-8
 * text. The whole exchange sends through the client, reads the body under the given limits, checks
 * a successful reply for a cut JSON value, and only then decodes it. Client error texts pass
 * through the query stripper before they are returned. The functions keep no state between calls.
 */
#include "utils/http_text.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

#include "utils/http_client.h"
#include "utils/text.h"

namespace papyrel::utils::http {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // The unsigned cast keeps bytes from 0x80 up positive, so the shift yields a table index from
    // 0 to 15: byte 0xE9 gives 14 and 9, written "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string url_with_query(std::string_view url, const std::vector<QueryParam>& params) {
  std::string out(url);
  // Without parameters the URL comes back unchanged, with no dangling "?".
  if (params.empty()) return out;
  out.push_back(out.find('?') == std::string::npos ? '?' : '&');
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    out += form_urlencode(params[i].name);
    out.push_back('=');
    out += form_urlencode(params[i].value);
  }
  return out;
}

std::string url_without_query(std::string_view url) {
  // Cuts at whichever of the two marks comes first; when neither occurs, npos makes substr keep
  // the whole text.
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t http = text.find("http://", pos);
    std::size_t https = text.find("https://", pos);
    // npos is the largest size_t, so the minimum picks the earlier match and is npos only when
    // both searches fail.
    const std::size_t start = std::min(http, https);
    if (start == std::string_view::npos) break;
    // The URL runs to the first blank, quote, bracket or control character.
    std::size_t end = start;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c <= 0x20 || c == '"' || c == '\'' || c == ')' || c == '>' || c == '<' || c == ']') break;
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    out += url_without_query(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

namespace {

// The charset parameter of a Content-Type value, unquoted; "" when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = content_type.substr(pos);
    param = param.substr(0, param.find(';'));
    std::string trimmed = trim(param);
    // A parameter of another name is skipped; pos already stands past its semicolon, so the search
    // moves on to the next one.
    if (!starts_with_ignore_ascii_case(trimmed, "charset=")) continue;
    std::string value = trim(std::string_view(trimmed).substr(8));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// An empty name counts as UTF-8, which covers both a missing Content-Type and one without a
// charset.
bool is_utf8_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.empty() || lower == "utf-8" || lower == "utf8";
}

}  // namespace

std::string response_text(const Headers& headers, std::string_view body) {
  std::string charset;
  if (auto type = headers.first("content-type")) charset = charset_of(*type);
  if (is_utf8_name(charset)) return to_valid_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status), &ucnv_close);
  // A charset the converter does not know is read as UTF-8.
  if (U_FAILURE(status) || !converter) return to_valid_utf8(body);
  icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
  if (U_FAILURE(status)) return to_valid_utf8(body);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string status_line(long status) {
  std::string_view phrase = status_reason(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

tl::expected<TextResponse, TextExchangeError> exchange_text(const Client& client, const Request& request,
                                                            const ReplyLimits& limits, const std::atomic<bool>* stop) {
  // The copy lets the limits argument replace whatever limits the caller's request carries,
  // leaving that request untouched.
  Request limited = request;
  limited.limits = limits;
  auto transfer = send(client, limited, stop);
  if (!transfer) {
    return tl::unexpected(TextExchangeError{
        false, fmt::format("error sending request for url ({}): {}", url_without_query(request.url),
                           strip_url_queries(transfer.error().text()))});
  }
  const long status = (*transfer)->status();
  auto body = (*transfer)->read_to_end(stop);
  if (!body) {
    return tl::unexpected(TextExchangeError{
        true, fmt::format("error reading response body: {}", strip_url_queries(body.error().text()))});
  }
  // Checked on the raw bytes, before decoding. A failure status skips the check, so a cut error
  // body is still returned as text.
  if (status >= 200 && status <= 299)
    if (auto whole = check_close_delimited_json(**transfer, *body); !whole)
      return tl::unexpected(TextExchangeError{true, "error reading response body: " + whole.error()});
  TextResponse out;
  out.status = (*transfer)->status();
  out.headers = (*transfer)->headers();
  out.text = response_text(out.headers, *body);
  return out;
}

}  // namespace papyrel::utils::http
