// The URL parser and the download URL guard's checks on what it parses. A parsed URL's own
// serialisation must parse again to the same text: the guard decides on the parsed form, and a
// client that re-reads the serialised URL must see the same host.
#include <cstdlib>

#include "downloads/pdf_url_guard.h"
#include "fuzz_targets.h"
#include "utils/url.h"

namespace papyrel::fuzz {

int fuzz_url_parse(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto url = utils::parse_url(text);
  (void)downloads::validate_pdf_url(text);
  (void)downloads::is_refused_pdf_address(text);
  if (url) {
    (void)downloads::is_refused_pdf_address(url->host_without_brackets());
    const std::string href = url->href();
    auto again = utils::parse_url(href);
    if (!again || again->href() != href || again->host != url->host) std::abort();
  }
  return 0;
}

}  // namespace papyrel::fuzz
