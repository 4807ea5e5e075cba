/*
 * Decides which addresses a PDF may be fetched from and builds an HTTP client that enforces the
 * decision. Both layers end in is_refused_pdf_address, which turns address text into bytes for the
 * IPv4 or IPv6 range test: validate_pdf_url calls it for literals written in a URL,
 * check_pdf_connect_address for the address about to be connected to. The client's callbacks cover
 * redirects and connections, so judging the text of the first URL is left to the caller.
 */
#include "downloads/pdf_url_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "utils/text.h"

namespace papyrel::downloads {

namespace {

bool in_v4_block(std::uint32_t address, std::uint32_t block, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (block & mask);
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

bool is_refused_v4(std::uint32_t a) {
  return in_v4_block(a, v4(0, 0, 0, 0), 8) ||        // unspecified, "this network"
         in_v4_block(a, v4(10, 0, 0, 0), 8) ||       // private
         in_v4_block(a, v4(100, 64, 0, 0), 10) ||    // carrier-grade NAT
         in_v4_block(a, v4(127, 0, 0, 0), 8) ||      // loopback
         in_v4_block(a, v4(169, 254, 0, 0), 16) ||   // link-local
         in_v4_block(a, v4(172, 16, 0, 0), 12) ||    // private
         in_v4_block(a, v4(192, 168, 0, 0), 16) ||   // private
         in_v4_block(a, v4(224, 0, 0, 0), 4) ||      // multicast
         a == v4(255, 255, 255, 255);                // broadcast
}

bool is_refused_v6(const unsigned char (&b)[16]) {
  bool first_ten_zero = true;
  for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && b[i] == 0;
  // The bytes are widened first: an unsigned char promotes to int, where 128 or more shifted by 24
  // would not fit.
  const std::uint32_t tail = static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                             static_cast<std::uint32_t>(b[14]) << 8 | b[15];
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) return is_refused_v4(tail);  // IPv4-mapped
  if (first_ten_zero && b[10] == 0 && b[11] == 0) {
    // ::, ::1 and the IPv4-compatible forms ::a.b.c.d: the first two fall in 0.0.0.0/8 as well.
    return is_refused_v4(tail);
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                   // unique local fc00::/7
  // Ten bits decide, so the second byte may run from 0x80 to 0xbf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xff) return true;                           // multicast ff00::/8
  return false;
}

std::string endpoint_text(const http::ConnectTarget& target) {
  return target.ipv6 ? fmt::format("[{}]:{}", target.address, target.port)
                     : fmt::format("{}:{}", target.address, target.port);
}

}  // namespace

bool is_refused_pdf_address(std::string_view address) {
  const std::string text(address);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return is_refused_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return is_refused_v6(a6.s6_addr);
  // Text that neither parser accepts ends here, such as "127.1", because inet_pton wants all four
  // decimal parts.
  return true;
}

Result<utils::Url> validate_pdf_url(std::string_view url) {
  auto parsed = utils::parse_url(url);
  if (!parsed) return Errf("Invalid PDF URL: {}", parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") return Err("PDF URL must use HTTP or HTTPS");
  if (!parsed->username.empty() || !parsed->password.empty()) return Err("PDF URL credentials are not allowed");
  if (parsed->host_kind == utils::Url::HostKind::kNone || parsed->host.empty()) return Err("PDF URL has no host");

  // Trailing dots are dropped for the name comparison only, so "LOCALHOST." is caught while the
  // returned URL keeps its host as parsed.
  std::string_view host = parsed->host;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lower = utils::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return Err("Local PDF hosts are not allowed");

  const bool literal =
      parsed->host_kind == utils::Url::HostKind::kIpv4 || parsed->host_kind == utils::Url::HostKind::kIpv6;
  if (literal && is_refused_pdf_address(parsed->host_without_brackets())) return Err(kLocalPdfAddressError);
  return parsed;
}

Status check_pdf_redirect(std::size_t hop_limit, std::string_view target, const std::vector<std::string>& chain) {
  // The chain already holds the first URL, so a limit of 10 allows nine redirects and refuses the
  // tenth.
  if (chain.size() >= hop_limit) return Err("too many PDF redirects");
  PAPYREL_CHECK(validate_pdf_url(target));
  return Ok();
}

Status check_pdf_connect_address(const http::ConnectTarget& target, const PdfClientSeam& seam) {
  if (!is_refused_pdf_address(target.address)) return Ok();
  const std::string endpoint = endpoint_text(target);
  // Endpoints are compared as text, so a seam entry must use the spelling endpoint_text produces,
  // brackets around IPv6 included.
  if (std::find(seam.allowed_endpoints.begin(), seam.allowed_endpoints.end(), endpoint) != seam.allowed_endpoints.end())
    return Ok();
  return Err(kLocalPdfAddressError);
}

Result<http::ClientPtr> make_pdf_client(std::chrono::milliseconds total_timeout, std::size_t hop_limit,
                                        const PdfClientSeam& seam) {
  http::ClientOptions options;
  options.total_timeout = total_timeout;
  options.follow_redirects = true;
  // The policy refuses first; curl's own count is only a backstop.
  options.max_redirects = static_cast<long>(hop_limit);
  options.redirect_policy = [hop_limit](const std::string& target, const std::vector<std::string>& chain) {
    return check_pdf_redirect(hop_limit, target, chain);
  };
  options.resolve = seam.resolve;
  // The seam is captured by value because the guard outlives this call, and a defaulted seam
  // argument is a temporary.
  options.connect_guard = [seam](const http::ConnectTarget& target) { return check_pdf_connect_address(target, seam); };
  return http::make_client(std::move(options));
}

}  // namespace papyrel::downloads
