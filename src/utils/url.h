// Parsing of absolute URLs the way web browsers read them (the WHATWG URL Standard's basic parser
// without a base URL), so that a URL is judged by the host it will really reach: schemes and
// domains lower-cased, internationalised domains converted to their ASCII form, numeric IPv4 hosts
// in any of their spellings ("127.1", "0x7f.1", "2130706433") normalised to dotted decimal, IPv6
// hosts to their compressed form, "\" read as "/" in special schemes, dot segments resolved and
// unsafe characters percent-encoded.
//
// Only absolute URLs are accepted (there is no base to resolve against). For special schemes
// (http, https, ws, wss, ftp, file) the parse is complete; other schemes are parsed far enough to
// name their scheme, host and opaque path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

struct Url {
  enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque };

  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  HostKind host_kind = HostKind::kNone;
  // Serialised host: a lower-case ASCII domain, dotted-decimal IPv4, "[...]" IPv6, or an opaque
  // host as written; empty with kNone.
  std::string host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                   // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The whole URL serialised.
  std::string href() const;
  // The host as an address text without brackets ("::1" for "[::1]"); the host otherwise.
  std::string host_without_brackets() const;
};

// The parsed URL, or a short description of why the text is not an absolute URL ("relative URL
// without a base", "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid international domain name", "invalid domain character", ...). Unlike a
// browser, which drops them, a NUL ("URL contains a NUL character") or another control character
// ("URL contains a control character") anywhere but in the white space around the URL refuses it.
Result<Url> parse_url(std::string_view input);

// Every "%XX" with two hexadecimal digits replaced by its byte; everything else as it is.
std::string percent_decode_text(std::string_view text);

// Whether the scheme is one of the special schemes named above.
bool is_special_scheme(std::string_view scheme);

}  // namespace papyrel::utils
