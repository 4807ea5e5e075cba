#include "utils/secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/encoding.h"
#include "utils/http_text.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "utils/url.h"

namespace papyrel::utils {

namespace {

// Values this short would mask ordinary words; their parameter names still mask them.
constexpr std::size_t kMinSecretChars = 4;
// A bound on what one process remembers (a handful of endpoints is the usual case).
constexpr std::size_t kMaxRememberedSecrets = 1024;

constexpr std::array<const char*, 2> kSecretVariables = {"OPENALEX_API_KEY", "NCBI_API_KEY"};

// Parameter names whose values are credentials, in queries, form bodies and JSON members.
constexpr std::array<std::string_view, 8> kKeyNames = {"api_key", "apikey",    "access_token", "x-api-key",
                                                       "api-key", "token",     "key",          "auth"};

struct Pattern {
  const char* regex;
  // Groups kept in front of the mask (1 .. keep).
  std::size_t keep;
};

// Each pattern's last group is the secret.
constexpr std::array<Pattern, 6> kPatterns = {{
    // scheme://user:password@host
    {R"re(\b([a-z][a-z0-9+.\-]*://)([^\s/?#@"'<>\\]+)(?=@))re", 1},
    // Authorization: Bearer abc
    {R"re(\b(authorization|proxy-authorization|x-api-key|api-key|x-auth-token|set-cookie|cookie)(\s*:\s*)((?:bearer|basic|token|digest)\s+)?([^\s"'\\,;&]+))re",
     3},
    // ?api_key=abc&...   (also at the start of a form body, and authorization=abc); the value runs on
    // through an escaped "/" and through HTML character references other than "&" itself
    {R"re((?<![A-Za-z0-9_.\-])(api_key|apikey|access_token|x-api-key|api-key|proxy-authorization|authorization|token|key|auth)(=)((?:\\/|&#(?!0*38;|[xX]0*26;)[xX]?[0-9a-fA-F]{1,6};|&(?!amp;)[a-zA-Z]{2,8};|[^&\s"'#\\<>])+))re",
     2},
    // &quot;api_key&quot;: &quot;abc&quot;  (JSON written into HTML)
    {R"re((&quot;(?:api_key|apikey|access_token|x-api-key|api-key|token|key|auth|authorization|proxy-authorization)&quot;\s*:\s*&quot;)((?:(?!&quot;)[^"<>])*)(?=&quot;))re",
     1},
    // "api_key": "abc"
    {R"re(("(?:api_key|apikey|access_token|x-api-key|api-key|token|key|auth|authorization|proxy-authorization)"\s*:\s*")((?:[^"\\]|\\.)*)(?="))re",
     1},
    // \"api_key\": \"abc\"  (JSON inside a JSON string)
    {R"re((\\"(?:api_key|apikey|access_token|x-api-key|api-key|token|key|auth|authorization|proxy-authorization)\\"\s*:\s*\\")((?:[^"\\]|\\[^"])*)(?=\\"))re",
     1},
}};

const std::vector<Regex>& patterns() {
  static const std::vector<Regex>* compiled = [] {
    auto* list = new std::vector<Regex>();
    RegexOptions options;
    options.case_insensitive = true;
    for (const Pattern& p : kPatterns) list->push_back(Regex::fixed(p.regex, options));
    return list;
  }();
  return *compiled;
}

std::mutex& remembered_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::string>& remembered() {
  static auto* list = new std::vector<std::string>();
  return *list;
}

// Every byte outside the unreserved set as %XX: how a client library escapes a query value.
std::string percent_encode_all(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// The forms in which a secret value may appear in a text.
void add_forms(std::vector<std::string>& forms, std::string_view value) {
  const std::string trimmed = trim(value);
  for (std::string_view v : {value, std::string_view(trimmed)}) {
    if (count_code_points(v) < kMinSecretChars) continue;
    forms.emplace_back(v);
    forms.push_back(http::form_urlencode(v));
    forms.push_back(percent_encode_all(v));
  }
}

// The secret values themselves (as given and trimmed), each long enough to be masked by value.
std::vector<std::string> known_secret_values() {
  std::vector<std::string> values;
  auto add = [&values](std::string_view value) {
    const std::string trimmed = trim(value);
    for (std::string_view v : {value, std::string_view(trimmed)})
      if (count_code_points(v) >= kMinSecretChars) values.emplace_back(v);
  };
  for (const char* name : kSecretVariables)
    if (const char* value = std::getenv(name)) add(value);
  std::lock_guard lock(remembered_mutex());
  for (const std::string& value : remembered()) add(value);
  return values;
}

std::vector<std::string> known_secret_forms(const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const std::string& value : values) add_forms(forms, value);
  // Longest first, so that a form containing another is replaced whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// A text with its escapes decoded. Each escape is remembered with where it stood, so that a byte
// of the decoded text leads back to the bytes it was written as (its whole escape) and a secret
// found in the decoded form is masked in the text as written. Between escapes the two texts run
// in step; only the escapes cost memory, whatever the length of the text.
struct DecodedView {
  struct Escape {
    std::size_t view_start, view_length;  // its decoded bytes in `text`
    std::size_t source_start, source_length;  // the escape as written
  };
  std::string text;
  std::vector<Escape> escapes;  // in order

  // The written bytes [begin, end) that the decoded byte at `at` comes from.
  std::pair<std::size_t, std::size_t> source_of(std::size_t at) const {
    auto after = std::upper_bound(escapes.begin(), escapes.end(), at,
                                  [](std::size_t v, const Escape& e) { return v < e.view_start; });
    if (after == escapes.begin()) return {at, at + 1};
    const Escape& e = *(after - 1);
    if (at < e.view_start + e.view_length) return {e.source_start, e.source_start + e.source_length};
    const std::size_t source = e.source_start + e.source_length + (at - e.view_start - e.view_length);
    return {source, source + 1};
  }
};

// The number of a run of hexadecimal or decimal digits, or -1 when there is none or it is too long.
long parse_digits(std::string_view digits, int base) {
  if (digits.empty() || digits.size() > 8) return -1;
  long value = 0;
  for (char c : digits) {
    const int d = ascii_hex_value(c);
    if (d < 0 || d >= base) return -1;
    value = value * base + d;
  }
  return value;
}

// The escape at `pos` ("\/", "\u002f", "&#47;", "&#x2F;", "&sol;", "%2F"): its decoded text and
// length, or nothing.
std::string utf8_of(long code) {
  std::string out;
  append_utf8(out, static_cast<char32_t>(code));
  return out;
}

std::optional<std::pair<std::string, std::size_t>> decode_escape_at(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '%' && pos + 2 < text.size()) {
    const int hi = ascii_hex_value(text[pos + 1]), lo = ascii_hex_value(text[pos + 2]);
    if (hi >= 0 && lo >= 0) return std::pair(std::string(1, static_cast<char>(hi * 16 + lo)), std::size_t{3});
    return std::nullopt;
  }
  if (c == '\\' && pos + 1 < text.size()) {
    const char e = text[pos + 1];
    if (e == 'u' && pos + 5 < text.size()) {
      const long unit = parse_digits(text.substr(pos + 2, 4), 16);
      if (unit >= 0 && (unit < 0xD800 || unit > 0xDFFF)) return std::pair(utf8_of(unit), std::size_t{6});
      return std::nullopt;
    }
    static constexpr std::string_view kFrom = "/\"\\bfnrt", kTo = "/\"\\\b\f\n\r\t";
    if (const auto at = kFrom.find(e); at != std::string_view::npos)
      return std::pair(std::string(1, kTo[at]), std::size_t{2});
    return std::nullopt;
  }
  if (c == '&') {
    const std::size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos || semi - pos > 12) return std::nullopt;
    const std::string_view name = text.substr(pos + 1, semi - pos - 1);
    const std::size_t length = semi - pos + 1;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const long code = parse_digits(name.substr(hex ? 2 : 1), hex ? 16 : 10);
      if (code <= 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
      return std::pair(utf8_of(code), length);
    }
    static constexpr std::array<std::pair<std::string_view, char>, 16> kNamed = {{
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"sol", '/'}, {"bsol", '\\'},
        {"colon", ':'}, {"commat", '@'}, {"equals", '='}, {"plus", '+'}, {"percnt", '%'}, {"num", '#'},
        {"quest", '?'}, {"period", '.'}, {"lowbar", '_'},
    }};
    for (const auto& [entity, ch] : kNamed)
      if (name == entity) return std::pair(std::string(1, ch), length);
  }
  return std::nullopt;
}

// One pass over the text that decodes JSON escapes, HTML character references and percent
// escapes, each where it stands; a value echoed in any of these forms, or a mix of them, reads as
// itself in the view.
DecodedView decoded_view(std::string_view text) {
  DecodedView view;
  view.text.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t next = text.find_first_of("\\&%", pos);
    const std::size_t plain_end = next == std::string_view::npos ? text.size() : next;
    view.text.append(text.substr(pos, plain_end - pos));
    pos = plain_end;
    if (pos == text.size()) break;
    if (auto escape = decode_escape_at(text, pos)) {
      view.escapes.push_back({view.text.size(), escape->first.size(), pos, escape->second});
      view.text += escape->first;
      pos += escape->second;
    } else {
      view.text.push_back(text[pos++]);
    }
  }
  return view;
}

bool has_escape_marks(std::string_view text) { return text.find_first_of("\\&%") != std::string_view::npos; }

// Masks every written form of the secrets that reads as one of them once decoded, also where a
// text was escaped more than once (JSON quoted inside a JSON string, as error bodies echo requests).
std::string mask_escaped_forms(std::string text, const std::vector<std::string>& secrets) {
  constexpr int kMaxLevels = 3;
  if (secrets.empty() || !has_escape_marks(text)) return text;
  std::vector<DecodedView> levels;  // each decodes the text of the one before (the first: `text`)
  // The written bytes of `text` that bytes [from, to) of the innermost level come from.
  auto source_span = [&levels](std::size_t from, std::size_t to) {
    std::pair<std::size_t, std::size_t> span{from, to};
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
      span = {level->source_of(span.first).first, level->source_of(span.second - 1).second};
    return span;
  };
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  levels.push_back(decoded_view(text));
  for (int level = 1;; ++level) {
    const std::string& view = levels.back().text;
    for (const std::string& secret : secrets)
      for (std::size_t at = view.find(secret); at != std::string::npos; at = view.find(secret, at + 1))
        spans.push_back(source_span(at, at + secret.size()));
    if (level == kMaxLevels || levels.back().escapes.empty() || !has_escape_marks(view)) break;
    DecodedView next = decoded_view(view);
    if (next.escapes.empty()) break;
    levels.push_back(std::move(next));
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t copied = 0;
  for (const auto& [from, to] : spans) {
    if (to <= copied) continue;
    if (from >= copied) {
      out.append(text, copied, from - copied);
      out += kMaskedSecret;
    }
    copied = to;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string replace_every(std::string text, std::string_view needle) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kMaskedSecret);
    pos += kMaskedSecret.size();
  }
  return text;
}

bool is_key_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(kKeyNames.begin(), kKeyNames.end(), lower) != kKeyNames.end();
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  const std::vector<std::string> values = known_secret_values();
  for (const std::string& form : known_secret_forms(values)) out = replace_every(std::move(out), form);
  out = mask_escaped_forms(std::move(out), values);
  const auto& compiled = patterns();
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    const std::size_t keep = kPatterns[i].keep;
    out = compiled[i].replace_all(out, [keep](std::string_view subject, const RegexMatch& m) {
      std::string kept;
      for (std::size_t g = 1; g <= keep; ++g) kept += m.group(subject, g);
      return kept + std::string(kMaskedSecret);
    });
  }
  return out;
}

std::string mask_then_truncate(std::string_view text, std::size_t max_chars) {
  return truncate_chars(mask_secrets(text), max_chars);
}

void remember_secret(std::string_view value) {
  if (count_code_points(value) < kMinSecretChars) return;
  std::lock_guard lock(remembered_mutex());
  auto& list = remembered();
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  if (list.size() >= kMaxRememberedSecrets) list.erase(list.begin());
  list.emplace_back(value);
}

std::vector<std::string> secrets_in_url(std::string_view url) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    std::string decoded = percent_decode_text(raw);
    if (decoded != raw) out.push_back(std::move(decoded));
  };
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // A URL that does not parse may hold a password with a raw "/", "?" or "#": its user info then
  // runs to the last "@" of the URL.
  if (authority.find('@') == std::string_view::npos && rest.find('@') != std::string_view::npos &&
      !parse_url(url))
    authority = rest.substr(0, rest.rfind('@') + 1);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // With a password the user name is an account name, often a plain word that masking by value
    // would garble everywhere; without one the user name is the credential.
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos || colon + 1 == userinfo.size()) {
      add(userinfo.substr(0, colon));
    } else {
      add(userinfo.substr(colon + 1));
    }
    // The Authorization header of Basic authentication carries "user:password" in Base64, the
    // way HTTP libraries send it (percent escapes decoded).
    const std::string basic = base64_encode(percent_decode_text(userinfo.substr(0, colon)) + ":" +
                                            (colon == std::string_view::npos
                                                 ? std::string()
                                                 : percent_decode_text(userinfo.substr(colon + 1))));
    if (!userinfo.empty()) out.push_back(basic);
  }
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = rest.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      if (is_key_name(percent_decode_text(pair.substr(0, eq)))) add(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

void remember_url_secrets(std::string_view url) {
  for (const std::string& secret : secrets_in_url(url)) remember_secret(secret);
}

}  // namespace papyrel::utils
