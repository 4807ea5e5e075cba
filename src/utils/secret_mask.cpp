#include "utils/secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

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
constexpr std::array<Pattern, 5> kPatterns = {{
    // scheme://user:password@host
    {R"re(\b([a-z][a-z0-9+.\-]*://)([^\s/?#@"'<>\\]+)(?=@))re", 1},
    // Authorization: Bearer abc
    {R"re(\b(authorization|proxy-authorization|x-api-key|api-key|x-auth-token|set-cookie|cookie)(\s*:\s*)((?:bearer|basic|token|digest)\s+)?([^\s"'\\,;&]+))re",
     3},
    // ?api_key=abc&...   (also at the start of a form body, and authorization=abc)
    {R"re((?<![A-Za-z0-9_.\-])(api_key|apikey|access_token|x-api-key|api-key|proxy-authorization|authorization|token|key|auth)(=)([^&\s"'#\\<>]+))re",
     2},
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

std::vector<std::string> known_secret_forms() {
  std::vector<std::string> forms;
  for (const char* name : kSecretVariables)
    if (const char* value = std::getenv(name)) add_forms(forms, value);
  {
    std::lock_guard lock(remembered_mutex());
    for (const std::string& value : remembered()) add_forms(forms, value);
  }
  // Longest first, so that a form containing another is replaced whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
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
  for (const std::string& form : known_secret_forms()) out = replace_every(std::move(out), form);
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
  const std::string_view authority = rest.substr(0, authority_end);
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
