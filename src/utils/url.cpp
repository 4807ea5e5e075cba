/*
 * Turns URL text into its parts, in a normalised form, and writes the parts back as text.
 * parse_url checks the characters, reads the scheme and then branches: file, other special
 * schemes, a scheme followed by slashes, or an opaque path. A view of the unread text passes from
 * step to step, through host, path, query and fragment, and each step fills its fields of one Url.
 * An error at any step ends the parse, so no half-filled Url is returned. The fields are stored
 * already encoded, and href joins them without encoding again.
 */
#include "utils/url.h"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include <unicode/uidna.h>

#include "utils/text.h"

namespace papyrel::utils {

namespace {

// Empty for a scheme without a default; parse_authority then stores whatever port was given.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- percent-encoding ------------------------------------------------------------------------

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// '%' is in none of the sets, so escapes already in the text pass through and are not encoded
// twice. A '%' that starts no escape stays as it is too.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls, DEL and every byte of a non-ASCII character
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return any_of(" \"<>`");
    case EncodeSet::kQuery:
      return any_of(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::kPath:
      return any_of(" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      return any_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Works on bytes: U+00E9 is C3 A9 and becomes %C3%A9. It appends to out, which lets parse_path add
// one byte at a time.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hexadecimal digits after it is kept as plain text: "a%4" stays, "a%41"
    // gives "aA". The result can hold any byte, including NUL and invalid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- hosts -----------------------------------------------------------------------------------

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to a domain after percent-decoding, so a '%' still there is refused, while an opaque
// host may contain one.
bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// Returns at least one part even for empty text, so callers may use back() without a check. "a.b."
// gives "a", "b" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^40
// are kept at 2^40: they fail the range checks all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves no digits and counts as 0. A single "0" stays decimal, because the octal
  // branch needs a second character.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex_digit(c)) digit = ascii_hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // The cap is applied at each digit, so the product stays far below 2^64 however long the part
    // is.
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Err("invalid IPv4 address");
  const std::size_t n = numbers.size();
  // The last part fills all the bytes the earlier ones leave, 5 - n of them. "127.1" has two
  // parts, so the 1 must be below 2^24; 127 is then shifted by 24 bits and the sum is 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return Err("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// "[...]" with the longest run of two or more zero groups compressed, hexadecimal in lower case.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& groups) {
  // best starts at 1 so that a lone zero group is not compressed. A later run must be longer to
  // win, so the first of equal runs is taken.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && groups[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The group before has already written its colon, so one more makes "::"; only a run at the
      // start has to write both. 2001:db8:0:0:0:0:0:1 gives "2001:db8:", then ":", then "1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", groups[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_ipv6(std::string_view text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return Err("invalid IPv6 address");
  std::array<std::uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  return serialize_ipv6(groups);
}

// Opened on first use and shared by later calls. A failure is kept as well: the null stays, and
// hosts that need the converter are refused for the rest of the run.
const UIDNA* idna() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return instance;
}

// Browsers neither check label lengths nor hyphen positions; every other processing error fails.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // An ASCII name with an "xn--" label still goes through ICU, which checks what the label
  // encodes; other ASCII names are only lower-cased.
  bool punycode = false;
  for (auto label : split_dots(domain)) punycode = punycode || starts_with_ignore_ascii_case(label, "xn--");
  std::string result;
  if (ascii && !punycode) {
    result = ascii_lower(domain);
  } else {
    const UIDNA* converter = idna();
    if (converter == nullptr) return Err("invalid international domain name");
    // If the output outgrows this buffer, ICU reports a failure and the host is refused, not cut
    // short.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(converter, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return Err("invalid international domain name");
    out.resize(static_cast<std::size_t>(length));
    result = std::move(out);
  }
  // The mapping can remove characters, such as a soft hyphen, and leave nothing.
  if (result.empty()) return Err("invalid international domain name");
  return result;
}

struct ParsedHost {
  Url::HostKind kind = Url::HostKind::kNone;
  std::string text;
};

Result<ParsedHost> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone fails here too, so the substr below has both brackets to take off.
    if (input.back() != ']') return Err("invalid IPv6 address");
    PAPYREL_TRY(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{Url::HostKind::kIpv6, std::move(v6)};
  }
  // The order matters: escapes are decoded, invalid bytes replaced, the name mapped to ASCII, and
  // only the result is checked. "a%2Fb" becomes "a/b" and is refused for its slash, and digits
  // written as escapes or in full width are still recognised as an IPv4 address.
  PAPYREL_TRY(auto ascii, domain_to_ascii(to_valid_utf8(percent_decode(input))));
  for (char c : ascii)
    if (is_forbidden_domain_char(c)) return Err("invalid domain character");
  if (ends_in_a_number(ascii)) {
    PAPYREL_TRY(auto v4, parse_ipv4(ascii));
    return ParsedHost{Url::HostKind::kIpv4, serialize_ipv4(v4)};
  }
  return ParsedHost{Url::HostKind::kDomain, std::move(ascii)};
}

Result<ParsedHost> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Err("invalid IPv6 address");
    PAPYREL_TRY(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{Url::HostKind::kIpv6, std::move(v6)};
  }
  for (char c : input)
    if (c != '%' && is_forbidden_host_char(c)) return Err("invalid host character");
  ParsedHost host{Url::HostKind::kOpaque, {}};
  append_encoded(host.text, input, EncodeSet::kC0);
  return host;
}

// ---- authority, path, query, fragment --------------------------------------------------------

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Reads "userinfo@host:port" up to the first "/", "?" or "#" (and "\" for special schemes) and
// returns the rest.
Result<std::string_view> parse_authority(Url& url, std::string_view rest, bool special) {
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  std::string_view host_port = authority;
  // The last '@' ends the credentials, so an earlier one belongs to them: "a@b@host" has the user
  // name "a%40b". The first ':' ends the user name, and later ones are part of the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return Err("missing host after credentials");
    auto colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
  }

  std::string_view host_text = host_port;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    // Colons within brackets belong to an IPv6 address: "[::1]:80" is cut at the colon after the
    // ']'.
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      host_text = host_port.substr(0, i);
      port_text = host_port.substr(i + 1);
      break;
    }
  }
  // A port without a host is refused for every scheme; an empty host alone is refused only for
  // special ones.
  if (host_text.empty() && (special || port_text)) return Err("empty host");

  if (special) {
    PAPYREL_TRY(auto host, parse_special_host(host_text));
    url.host_kind = host.kind;
    url.host = std::move(host.text);
  } else {
    PAPYREL_TRY(auto host, parse_opaque_host(host_text));
    url.host_kind = host.kind;
    url.host = std::move(host.text);
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return Err("invalid port number");
      // Held at 70000, which still fails the test below, so that a long run of digits cannot
      // overflow. Leading zeros are accepted.
      port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
    }
    if (port > 65535) return Err("invalid port number");
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return rest;
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a hierarchical URL up to "?" or "#"; `rest` starts at the path's first segment
// (its leading slash already consumed). Dot segments are resolved as they are read.
std::string_view parse_path(std::vector<std::string>& segments, std::string_view rest, bool special) {
  std::string buffer;
  std::size_t i = 0;
  for (;; ++i) {
    const bool at_end = i >= rest.size() || rest[i] == '?' || rest[i] == '#';
    if (at_end || is_slash(rest[i], special)) {
      // The buffer is compared after encoding, but '%' and '.' are never encoded, so "%2e%2E"
      // still reads as "..". With no segment left to remove, ".." does nothing and cannot climb
      // above the root.
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which becomes the trailing slash:
        // "a/b/.." gives "/a/", not "/a".
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      // A moved-from string has no specified content, so it is cleared before the next segment is
      // collected.
      buffer.clear();
      if (at_end) return rest.substr(i);
      continue;
    }
    append_encoded(buffer, rest.substr(i, 1), EncodeSet::kPath);
  }
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

void parse_query_and_fragment(Url& url, std::string_view rest, bool special) {
  // A '?' or '#' with nothing after it sets an empty value, not an absent one, and href writes the
  // sign back. The query ends at the first '#'; later ones stay in the fragment.
  if (!rest.empty() && rest.front() == '?') {
    auto hash = rest.find('#');
    std::string query;
    append_encoded(query, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                   special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    url.query = std::move(query);
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string fragment;
    append_encoded(fragment, rest.substr(1), EncodeSet::kFragment);
    url.fragment = std::move(fragment);
  }
}

Status parse_hierarchical(Url& url, std::string_view rest, bool special) {
  std::vector<std::string> segments;
  if (!rest.empty() && is_slash(rest.front(), special)) {
    rest = parse_path(segments, rest.substr(1), special);
  } else if (special) {
    rest = parse_path(segments, rest, special);  // "http://host?q" still has the path "/"
  }
  url.path = join_segments(segments);
  parse_query_and_fragment(url, rest, special);
  return Ok();
}

}  // namespace

std::string percent_decode_text(std::string_view text) { return percent_decode(text); }

// Compares exactly, so the scheme must be in lower case, as parse_url makes it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::kNone) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.rfind("//", 0) == 0) {
    out += "/.";  // keeps a path that begins with "//" from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::host_without_brackets() const {
  if (host_kind == HostKind::kIpv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

Result<Url> parse_url(std::string_view input) {
  // Browsers drop control characters around a URL and tabs and line breaks inside it; here only
  // white space around it goes, and every other control character refuses the text: what reaches
  // a C-string interface cut at a NUL, or a log cut at a line break, would name another URL.
  if (input.find('\0') != std::string_view::npos) return Err("URL contains a NUL character");
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!input.empty() && is_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_space(input.back())) input.remove_suffix(1);
  // Runs after the trimming, so a line feed at the end is dropped while one in the middle is an
  // error. Bytes above 0x7F pass and are encoded or mapped later.
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Err("URL contains a control character");
  }
  std::string_view rest = input;

  // Nothing is guessed for text without a scheme. "localhost:80" does have one by this rule: it is
  // read as the scheme "localhost" with the opaque path "80".
  if (rest.empty() || !is_ascii_letter(rest.front())) return Err("relative URL without a base");
  std::size_t colon = 1;
  while (colon < rest.size() && (is_ascii_letter(rest[colon]) || is_ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  if (colon >= rest.size() || rest[colon] != ':') return Err("relative URL without a base");

  Url url;
  url.scheme = ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = is_special_scheme(url.scheme);

  if (url.scheme == "file") {
    // Only the shape matters for a file URL here: its host may be empty, and "localhost" is none.
    if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end], true) && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      url.host_kind = Url::HostKind::kOpaque;
      if (!host_text.empty()) {
        // This also refuses ':' and '@' outside an IPv6 address, so a file URL carries neither
        // port nor credentials.
        PAPYREL_TRY(auto host, parse_special_host(host_text));
        if (host.text != "localhost") {
          url.host_kind = host.kind;
          url.host = std::move(host.text);
        }
      }
    } else {
      url.host_kind = Url::HostKind::kOpaque;
    }
    PAPYREL_CHECK(parse_hierarchical(url, rest, true));
    if (url.path.empty()) url.path = "/";
    return url;
  }

  if (special) {
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    PAPYREL_TRY(rest, parse_authority(url, rest, true));
    PAPYREL_CHECK(parse_hierarchical(url, rest, true));
    return url;
  }

  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    PAPYREL_TRY(rest, parse_authority(url, rest.substr(2), false));
    PAPYREL_CHECK(parse_hierarchical(url, rest, false));
    return url;
  }
  // A single slash starts a path without an authority; its dot segments are resolved, unlike those
  // of the opaque path below.
  if (!rest.empty() && rest.front() == '/') {
    PAPYREL_CHECK(parse_hierarchical(url, rest, false));
    return url;
  }
  // An opaque path ("mailto:x", "javascript:...").
  auto end = rest.find_first_of("?#");
  // The path is not split, and only control and non-ASCII bytes are encoded, so a space inside it
  // stays a space.
  append_encoded(url.path, rest.substr(0, end), EncodeSet::kC0);
  parse_query_and_fragment(url, end == std::string_view::npos ? std::string_view{} : rest.substr(end), false);
  return url;
}

}  // namespace papyrel::utils
