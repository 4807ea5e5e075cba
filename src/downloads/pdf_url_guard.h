// The guard in front of every PDF the program fetches from the web. Links come from outside
// (search results, the user interface, documents), so they must never turn the program against
// the user's own machine or network.
//
// Two layers, both needed:
// - `validate_pdf_url` judges the URL text as a browser would parse it: only http and https, no
//   embedded credentials, no "localhost" names, no local or private address literals in any
//   spelling ("127.1", "0x7f.1", "[::ffff:127.0.0.1]").
// - `check_pdf_connect_address`, installed as the HTTP client's connect guard, judges the address
//   a host name actually resolved to, right before each socket is opened, on the first request and
//   after every redirect. A public-looking name that points at 127.0.0.1 or at the local network is
//   refused like the literal address.
// `check_pdf_redirect` runs the URL guard on every redirect target and limits the number of hops.
// `make_pdf_client` builds a client with all three in place.
//
// Refused addresses: IPv4 0.0.0.0/8 (unspecified, "this network"), 10/8, 172.16/12, 192.168/16
// (private), 100.64/10 (carrier-grade NAT), 127/8 (loopback), 169.254/16 (link-local),
// 224/4 (multicast), 255.255.255.255 (broadcast); IPv6 :: and ::1, fc00::/7 (unique local),
// fe80::/10 (link-local), ff00::/8 (multicast), and IPv4-mapped (::ffff:a.b.c.d) and
// IPv4-compatible (::a.b.c.d) forms of refused IPv4 addresses.
//
// Tests reach their servers on 127.0.0.1 only through `PdfClientSeam`, a value that code passes
// explicitly; no command argument or document can carry it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http_client.h"
#include "utils/result.h"
#include "utils/url.h"

namespace papyrel::downloads {

namespace http = utils::http;

inline constexpr const char* kLocalPdfAddressError = "Local or private PDF addresses are not allowed";

// The parsed URL that is requested, or "Invalid PDF URL: {}", "PDF URL must use HTTP or HTTPS",
// "PDF URL credentials are not allowed", "PDF URL has no host", "Local PDF hosts are not allowed",
// "Local or private PDF addresses are not allowed".
Result<utils::Url> validate_pdf_url(std::string_view url);

// Whether a numeric address text ("10.0.0.1", "::ffff:127.0.0.1") lies in a refused range. Text
// that is no address is refused as well.
bool is_refused_pdf_address(std::string_view address);

// The redirect policy: "too many PDF redirects" once `chain` (the URLs requested so far, the first
// included) holds `hop_limit` entries, else the URL guard's verdict on `target`.
Status check_pdf_redirect(std::size_t hop_limit, std::string_view target, const std::vector<std::string>& chain);

// Test-only relaxation of where a PDF client may connect: name pins ("host:port:address") and
// exact endpoints ("127.0.0.1:4711", "[::1]:4711") that the connect guard lets through.
struct PdfClientSeam {
  std::vector<std::string> resolve;
  std::vector<std::string> allowed_endpoints;
};

// The connect guard: refuses a refused address unless the seam allows that exact endpoint.
Status check_pdf_connect_address(const http::ConnectTarget& target, const PdfClientSeam& seam = {});

// A client for PDF downloads: the total time-out per request (body included), redirects followed
// under `check_pdf_redirect` with `hop_limit`, and the connect guard. Fails with the HTTP
// library's initialisation error.
Result<http::ClientPtr> make_pdf_client(std::chrono::milliseconds total_timeout, std::size_t hop_limit,
                                        const PdfClientSeam& seam = {});

}  // namespace papyrel::downloads
