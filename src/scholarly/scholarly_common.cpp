/*
 * Turns raw text from scholarly records and environment variables into trimmed, length-limited or
 * display-ready values. The helpers hold no state, and the environment is read anew on each call.
 * An optional result is empty when nothing usable remains, so callers need not test for blank
 * strings. Author names pass through a chain: split_words cuts the display name, family_name_of
 * joins its tail, and given_name_of uses that family name to find what stands before it. Functions
 * returning a string_view point into the caller's text, which must outlive the result.
 */
#include "scholarly/scholarly_common.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "pdf/text_quality.h"
#include "utils/http_text.h"
#include "utils/text.h"
#include "utils/secret_mask.h"

#ifndef PAPYREL_HOSTED_ORIGIN
// Used unless the build defines the macro itself.
#define PAPYREL_HOSTED_ORIGIN "https://papyrel.example"
#endif

namespace papyrel::scholarly {

namespace {

constexpr std::string_view kOpenAlexApi = "https://api.openalex.org";

// Lower case and without dots, the form family_name_of brings a word into before comparing. The
// array size must grow with the list.
constexpr std::array<std::string_view, 15> kNameParticles = {"de",  "di",  "da",  "la",  "le",  "du",  "st", "von",
                                                             "van", "del", "der", "ter", "ten", "dos", "das"};

// The words are views into text, so they are valid just as long as it is. Runs of white space
// yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::size_t next = pos;
    char32_t c = utils::next_code_point(text, next);
    if (utils::is_unicode_whitespace(c)) {
      pos = next;
      continue;
    }
    std::size_t end = start;
    while (end < text.size()) {
      // A scratch position: end moves past a character once it is known not to be white space, so
      // the separator stays out of the word.
      std::size_t after = end;
      if (utils::is_unicode_whitespace(utils::next_code_point(text, after))) break;
      end = after;
    }
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

// Joins the half-open range from..to with single spaces, whatever white space stood between the
// words before.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

bool keeps_at_name_end(char32_t c) { return pdf::is_alphanumeric(c) || utils::is_unicode_whitespace(c); }

// Drops every leading and trailing character that is neither alphanumeric nor white space.
std::string trim_name_punctuation(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (keeps_at_name_end(utils::next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  // The end is found by reading forward and noting the position after the last character to keep,
  // so UTF-8 is never decoded backwards. "(Smith-Jones)," becomes "Smith-Jones": the inner hyphen
  // survives. Text made up of punctuation alone gives an empty string.
  std::size_t pos = start;
  while (pos < text.size()) {
    const char32_t c = utils::next_code_point(text, pos);
    if (keeps_at_name_end(c)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace

// A value that is not valid UTF-8 is treated as unset. The copy keeps the result independent of
// later changes to the environment.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utils::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_trimmed(const char* name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  std::string trimmed = utils::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string capped(std::string text, std::size_t max_chars) {
  // A text of at most max_chars bytes holds at most as many characters: no need to count.
  if (text.size() <= max_chars) return text;
  return utils::truncate_chars(text, max_chars);
}

std::optional<std::string> capped(std::optional<std::string> text, std::size_t max_chars) {
  if (!text) return std::nullopt;
  return capped(std::move(*text), max_chars);
}

std::vector<CitationAuthor> capped_authors(std::vector<CitationAuthor> authors) {
  // Cutting the list first spares the work of capping names that are dropped anyway.
  if (authors.size() > kMaxAuthors) authors.resize(kMaxAuthors);
  for (auto& a : authors) {
    a.display_name = capped(std::move(a.display_name), kMaxNameChars);
    a.family_name = capped(std::move(a.family_name), kMaxNameChars);
    a.given_name = capped(std::move(a.given_name), kMaxNameChars);
  }
  return authors;
}

std::string hosted_service_origin() { return PAPYREL_HOSTED_ORIGIN; }

std::string openalex_api_base() {
  std::string base(env_trimmed("PAPYREL_OPENALEX_API_URL").value_or(std::string(kOpenAlexApi)));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A value made up of slashes alone is empty by now and falls back to the public service.
  return base.empty() ? std::string(kOpenAlexApi) : base;
}

std::string_view strip_leading_repeats(std::string_view text, std::string_view prefix) {
  // Every text starts with an empty prefix, so the loop below would never end without this check.
  if (prefix.empty()) return text;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// One pass in a fixed order: an https prefix that appears only after the dx prefix is removed
// stays in the text.
std::string_view strip_doi_resolvers(std::string_view text) {
  text = strip_leading_repeats(text, kDoiResolverHttps);
  text = strip_leading_repeats(text, kDoiResolverHttp);
  return strip_leading_repeats(text, kDoiResolverDx);
}

std::string redact(std::string_view text) { return utils::http::strip_url_queries(utils::mask_secrets(text)); }

// A prefix in other letter case is kept as it is: "pmc77" stays "pmc77", while "77" becomes
// "PMC77".
std::string pmc_prefixed(std::string value) {
  if (utils::starts_with_ignore_ascii_case(value, "PMC")) return value;
  return "PMC" + value;
}

namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// "PMID: 123/" loses the prefix, then the slash, then the space, leaving "123". The prefix match
// is case-sensitive, and what remains is not checked for being digits.
std::optional<std::string> bare_pmid(const std::optional<std::string>& pmid) {
  if (!pmid) return std::nullopt;
  std::string text = utils::trim(*pmid);
  std::string_view rest = strip_leading_repeats(text, kPubmedArticlePrefix);
  rest = strip_leading_repeats(rest, "PMID:");
  std::string value = utils::trim(without_trailing_slashes(rest));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> bare_pmcid(const std::optional<std::string>& pmcid) {
  if (!pmcid) return std::nullopt;
  std::string text = utils::trim(*pmcid);
  std::string value = utils::trim(without_trailing_slashes(strip_leading_repeats(text, kPmcArticlePrefix)));
  // Tested before the prefix is added; otherwise an empty id would come out as a bare "PMC".
  if (value.empty()) return std::nullopt;
  return pmc_prefixed(std::move(value));
}

std::optional<std::string> family_name_of(std::string_view display_name) {
  const auto words = split_words(display_name);
  if (words.empty()) return std::nullopt;
  std::size_t start = words.size() - 1;
  // Walks back from the last word while the word before it is a particle. For "Ludwig van der
  // Berg" start goes from 3 to 2 at "der" and to 1 at "van", then stops at "Ludwig", giving "van
  // der Berg".
  while (start > 0) {
    std::string_view before = words[start - 1];
    while (!before.empty() && before.back() == '.') before.remove_suffix(1);
    if (before.empty()) break;
    const std::string lower = utils::ascii_lower(before);
    bool particle = false;
    for (auto p : kNameParticles) particle = particle || lower == p;
    if (!particle) break;
    --start;
  }
  std::string family = trim_name_punctuation(join_words(words, start, words.size()));
  if (family.empty()) return std::nullopt;
  return family;
}

std::optional<std::string> given_name_of(std::string_view display_name, const std::optional<std::string>& family) {
  const std::string name = utils::trim(display_name);
  // With "Ludwig van der Berg" and the family name "van der Berg", the part before it is "Ludwig".
  if (family && !family->empty() && std::string_view(name).ends_with(*family)) {
    std::string before = utils::trim(std::string_view(name).substr(0, name.size() - family->size()));
    while (!before.empty() && before.back() == ',') before.pop_back();
    before = utils::trim(before);
    if (!before.empty()) return before;
  }
  // Reached when the name does not end with the family name, as in "Jane Smith." with "Smith",
  // which gives "Jane", or when nothing stands before it.
  const auto words = split_words(name);
  if (words.size() < 2) return std::nullopt;
  return join_words(words, 0, words.size() - 1);
}

std::optional<std::string> page_range(std::string_view first_page, std::string_view last_page) {
  if (first_page.empty()) {
    if (last_page.empty()) return std::nullopt;
    return std::string(last_page);
  }
  // Pages are compared as text, not as numbers: "12" and "12" give "12", while "012" and "12"
  // count as different.
  if (last_page.empty() || last_page == first_page) return std::string(first_page);
  return fmt::format("{}\u2013{}", first_page, last_page);
}

nlohmann::ordered_json camel_author_json(const CitationAuthor& author) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["displayName"] = author.display_name;
  // An absent name part leaves its key out, unlike json_or_null, which writes null.
  if (author.family_name) j["familyName"] = *author.family_name;
  if (author.given_name) j["givenName"] = *author.given_name;
  return j;
}

nlohmann::ordered_json camel_authors_json(const std::vector<CitationAuthor>& authors) {
  // Created as an array so that an empty author list is written as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : authors) list.push_back(camel_author_json(a));
  return list;
}

std::string quoted_prefix(std::string_view text, std::size_t max_chars) {
  // The cut comes before the quoting, so the limit counts characters of the text itself and cannot
  // split an escape sequence or lose the closing quote.
  return utils::debug_quote(utils::truncate_chars(text, max_chars));
}

std::string first_title_for_log(const std::optional<std::string>& title) {
  if (!title) return "None";
  return "Some(" + quoted_prefix(*title, 80) + ")";
}

}  // namespace papyrel::scholarly
