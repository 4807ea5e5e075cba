// The one regular-expression wrapper (PCRE2, UTF + UCP, JIT when available, with match and depth
// limits so that no pattern or subject can make a search run away). Compiled patterns are
// immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

struct RegexOptions {
  bool case_insensitive = false;
  bool multiline = false;
  bool dot_all = false;
  bool extended = false;
  // "$" (outside multi-line mode) matches only at the very end, not before a final line feed.
  bool dollar_end_only = false;
};

struct RegexMatch {
  std::size_t start = 0;  // byte offsets into the subject
  std::size_t end = 0;
  // Capture groups (index 0 is the whole match); nullopt for a group that did not take part.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  std::string_view group(std::string_view subject, std::size_t index) const;
};

class Regex {
 public:
  // The error is "regex error at offset {}: {}".
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});
  // For patterns fixed in the program text: a pattern that does not compile is a programming
  // error, so the process stops with the pattern and the compiler's message. Keep the result in a
  // function-local static so that it is compiled once and then shared read-only.
  static Regex fixed(std::string_view pattern, RegexOptions options = {});

  bool is_match(std::string_view subject) const;
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  std::size_t count_matches(std::string_view subject) const;
  // Replaces every match with the literal `replacement`.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(std::string_view subject, const RegexMatch&)>& make) const;
  // Replaces every match with `templ` expanded by expand_replacement.
  std::string replace_all_expand(std::string_view subject, std::string_view templ) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  template <class F>
  void scan(std::string_view subject, F&& on_match) const;
  std::uint32_t group_count() const;
  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

// Expands a replacement template for one match: "$1" or "${1}" inserts capture group 1 (after a
// bare "$" the group number is the whole run of digits that follows), a group that took no part or
// does not exist inserts nothing, and a "$" followed by anything but a digit or a well-formed
// "{digits}" is a literal dollar sign. Every other character is literal.
std::string expand_replacement(std::string_view templ, std::string_view subject, const RegexMatch& match);

// Escapes every character that has a meaning in a pattern, so user text matches literally.
std::string regex_escape(std::string_view text);

}  // namespace papyrel::utils
