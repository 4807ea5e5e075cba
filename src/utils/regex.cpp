#include "utils/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace papyrel::utils {

namespace {
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 10'000;
}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Code() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Lines end at a line feed only, whatever the library's build default, so "." and "(?m)^" mean
  // the same on every machine.
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return Errf("regex error at offset {}: {}", offset, reinterpret_cast<char*>(buffer));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  auto holder = std::make_shared<Code>();
  holder->code = code;
  holder->mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(holder->mctx, kMatchLimit);
  pcre2_set_depth_limit(holder->mctx, kDepthLimit);
  Regex r;
  r.code_ = std::move(holder);
  r.pattern_ = std::string(pattern);
  return r;
}

Regex Regex::fixed(std::string_view pattern, RegexOptions options) {
  auto compiled = compile(pattern, options);
  if (!compiled) {
    std::fprintf(stderr, "fixed pattern %.*s does not compile: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md,
                       code_->mctx);
  if (rc <= 0) {
    pcre2_match_data_free(md);
    return std::nullopt;  // no match, or a limit was hit: treated as no match
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t pairs = pcre2_get_ovector_count(md);
  RegexMatch m;
  m.start = ov[0];
  m.end = ov[1];
  m.groups.resize(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET)
      m.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
  }
  pcre2_match_data_free(md);
  return m;
}

bool Regex::is_match(std::string_view subject) const {
  if (!code_) return false;
  // Only whether there is a match is read, so one small match-data block per thread serves every
  // test (a match too wide for it still counts: the engine answers 0 then).
  thread_local const std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> block(
      pcre2_match_data_create(1, nullptr), [](pcre2_match_data* md) { pcre2_match_data_free(md); });
  if (!block) return find(subject).has_value();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             block.get(), code_->mctx);
  return rc >= 0;  // no match, or a limit was hit: treated as no match
}

// Calls `on_match(ovector, pairs)` for every match left to right without overlap, stepping over
// one whole character after an empty match; one match-data block serves the whole scan.
template <class F>
void Regex::scan(std::string_view subject, F&& on_match) const {
  if (!code_) return;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    const int rc = pcre2_match(code_->code, data, subject.size(), pos, 0, md, code_->mctx);
    if (rc <= 0) break;  // no match, or a limit was hit: treated as no further match
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    on_match(ov, static_cast<std::uint32_t>(rc));
    std::size_t next = ov[1];
    if (ov[1] == ov[0]) {
      next = ov[1] + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    pos = next;
  }
  pcre2_match_data_free(md);
}

namespace {

void fill_match(RegexMatch& m, const PCRE2_SIZE* ov, std::uint32_t matched, std::uint32_t pairs) {
  m.start = ov[0];
  m.end = ov[1];
  m.groups.assign(pairs, std::nullopt);
  for (std::uint32_t i = 0; i < matched && i < pairs; ++i)
    if (ov[2 * i] != PCRE2_UNSET)
      m.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
}

}  // namespace

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  const std::uint32_t pairs = group_count() + 1;
  scan(subject, [&](const PCRE2_SIZE* ov, std::uint32_t matched) {
    RegexMatch m;
    fill_match(m, ov, matched, pairs);
    out.push_back(std::move(m));
  });
  return out;
}

std::size_t Regex::count_matches(std::string_view subject) const {
  std::size_t n = 0;
  scan(subject, [&](const PCRE2_SIZE*, std::uint32_t) { ++n; });
  return n;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  bool any = false;
  scan(subject, [&](const PCRE2_SIZE* ov, std::uint32_t) {
    out.append(subject.substr(last, ov[0] - last));
    out.append(replacement);
    last = ov[1];
    any = true;
  });
  if (!any) return std::string(subject);
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(std::string_view, const RegexMatch&)>& make) const {
  std::string out;
  std::size_t last = 0;
  bool any = false;
  RegexMatch m;  // reused, so its group list is allocated once
  const std::uint32_t pairs = group_count() + 1;
  scan(subject, [&](const PCRE2_SIZE* ov, std::uint32_t matched) {
    fill_match(m, ov, matched, pairs);
    out.append(subject.substr(last, m.start - last));
    out += make(subject, m);
    last = m.end;
    any = true;
  });
  if (!any) return std::string(subject);
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all_expand(std::string_view subject, std::string_view templ) const {
  return replace_all(subject,
                     [&](std::string_view s, const RegexMatch& m) { return expand_replacement(templ, s, m); });
}

std::string expand_replacement(std::string_view templ, std::string_view subject, const RegexMatch& match) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Group numbers too large to exist simply insert nothing; saturate instead of overflowing.
  auto parse_number = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t k = from; k < to; ++k) n = n > 100000 ? n : n * 10 + static_cast<std::size_t>(templ[k] - '0');
    return n;
  };
  std::string out;
  out.reserve(templ.size() + 16);
  std::size_t i = 0;
  while (i < templ.size()) {
    const char c = templ[i];
    if (c != '$' || i + 1 >= templ.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = templ[i + 1];
    if (is_digit(next)) {
      std::size_t j = i + 1;
      while (j < templ.size() && is_digit(templ[j])) ++j;
      out += match.group(subject, parse_number(i + 1, j));
      i = j;
      continue;
    }
    if (next == '{') {
      std::size_t j = i + 2;
      while (j < templ.size() && is_digit(templ[j])) ++j;
      if (j > i + 2 && j < templ.size() && templ[j] == '}') {
        out += match.group(subject, parse_number(i + 2, j));
        i = j + 1;
        continue;
      }
    }
    out.push_back('$');
    ++i;
  }
  return out;
}

std::uint32_t Regex::group_count() const {
  std::uint32_t count = 0;
  if (code_) pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '-': case '#':
      case ' ': case '/':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\0':
        out += "\\x{0}";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace papyrel::utils
