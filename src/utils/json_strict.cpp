#include "utils/json_strict.h"

#include <set>
#include <string>
#include <vector>

#include "utils/text.h"

namespace papyrel::utils {
namespace {

struct StrictJsonError {
  std::string message;
};

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  using json = nlohmann::json;
  if (options.reject_bom && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Err("expected value at line 1 column 1 (byte-order mark)");
  std::vector<std::set<std::string>> keys_by_object;
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        if (options.max_depth > 0 && depth + 1 > options.max_depth) throw StrictJsonError{"recursion limit exceeded"};
        keys_by_object.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (options.max_depth > 0 && depth + 1 > options.max_depth) throw StrictJsonError{"recursion limit exceeded"};
        break;
      case json::parse_event_t::object_end:
        if (!keys_by_object.empty()) keys_by_object.pop_back();
        break;
      case json::parse_event_t::key: {
        if (keys_by_object.empty()) break;
        const auto& key = parsed.get_ref<const std::string&>();
        if (!keys_by_object.back().insert(key).second &&
            (!options.reject_duplicate || options.reject_duplicate(depth, key)))
          throw StrictJsonError{fmt::format("duplicate field `{}`", key)};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const StrictJsonError& e) {
    return Err(e.message);
  } catch (const json::exception& e) {
    return Err(e.what());
  }
}

namespace {

// Builds the value the way nlohmann's own DOM builder does (a stack of the open containers, the
// innermost one receiving each value), counting open containers on the way in and the memory the
// value will hold: an element of a list costs a node and its share of the list's spare room, an
// object a tree and a tree node per member, a long string its bytes. The counts are close to what
// the builder really allocates, so the limit holds whatever the shape of the text. Building it here
// rather than through nlohmann's builder lets a member whose key its object already holds be seen.
template <class J>
class BoundedBuilder {
 public:
  BoundedBuilder(J& root, const BoundedJsonOptions& options) : root_(root), options_(options) {}

  bool null() { return value(0) && put(J(nullptr)); }
  bool boolean(bool v) { return value(0) && put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return value(0) && put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return value(0) && put(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return value(0) && put(J(v)); }
  bool string(typename J::string_t& v) { return value(kString + text_bytes(v)) && put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return value(kString + v.size()) && put(J::binary(std::move(v))); }
  bool key(typename J::string_t& v) {
    if (!charge(kMember + text_bytes(v))) return false;
    J& object = *stack_.back();
    if (options_.duplicates != nullptr) {
      if (options_.duplicates->size() < kMaxDuplicatePaths && object.contains(v))
        options_.duplicates->push_back(pointer_to(v));
      key_ = v;
    }
    member_ = &object[v];
    return true;
  }
  bool start_object(std::size_t) { return value(kObject) && open(J::object()); }
  bool start_array(std::size_t) { return value(kArray) && open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Approximate heap sizes of nlohmann's parts (64-bit glibc, allocator headers included).
  static constexpr std::size_t kElement = 24;  // a list's 16-byte node plus its average spare room
  static constexpr std::size_t kMember = 96;   // a tree node holding the key's string and the value
  static constexpr std::size_t kObject = 64;   // the empty tree
  static constexpr std::size_t kArray = 32;    // the empty list
  static constexpr std::size_t kString = 48;   // the string record

  static std::size_t text_bytes(const std::string& s) { return s.size() > 15 ? s.size() + 17 : 0; }

  bool charge(std::size_t bytes) {
    used_ += bytes;
    if (options_.max_bytes == 0 || used_ <= options_.max_bytes) return true;
    error_ = fmt::format("the value needs more than {} bytes of memory", options_.max_bytes);
    return false;
  }

  // A value in a list costs its node; in an object the member's node was counted with its key.
  bool value(std::size_t own) {
    return charge(own + (stack_.empty() || stack_.back()->is_array() ? kElement : 0));
  }

  // Puts a value where the next one goes; the slot it landed in.
  J* place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      if (options_.duplicates != nullptr) key_ = std::to_string(top.size());
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(J v) {
    place(std::move(v));
    return true;
  }

  bool open(J container) {
    if (stack_.size() >= options_.max_depth) {
      error_ = fmt::format("nesting deeper than {} levels", options_.max_depth);
      return false;
    }
    J* slot = place(std::move(container));
    if (options_.duplicates != nullptr && !stack_.empty()) path_.push_back(key_);
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // path_ holds one segment per open container but the outermost.
    if (!path_.empty() && path_.size() + 1 > stack_.size()) path_.pop_back();
    return true;
  }

  // The JSON pointer of member `key` of the innermost open object.
  std::string pointer_to(const std::string& key) const {
    std::string out;
    auto append = [&out](const std::string& segment) {
      out.push_back('/');
      for (char c : segment) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
      }
    };
    for (const auto& segment : path_) append(segment);
    append(key);
    return out;
  }

  J& root_;
  const BoundedJsonOptions& options_;
  std::vector<J*> stack_;
  J* member_ = nullptr;
  std::string key_;                // the key of the member, or the index of the element, placed last
  std::vector<std::string> path_;  // the segment of each open container but the outermost
  std::size_t used_ = 0;
  std::string error_;
};

template <class J>
Result<J> parse_bounded(std::string_view text, const BoundedJsonOptions& options) {
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it; JSON
  // allows one nowhere.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return Errf("NUL byte at column {}", nul + 1);
  std::string repaired;
  if (options.replace_lone_surrogates) {
    repaired = replace_lone_surrogate_escapes(text);
    text = repaired;
  }
  J value;
  {
    BoundedBuilder<J> builder(value, options);
    const bool ok = J::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
      std::string error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
      value = nullptr;  // what was built so far goes before the answer is made
      return Err(std::move(error));
    }
  }
  return value;
}

// The code unit of a "\uXXXX" escape starting at `pos`, or -1.
long escape_unit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = ascii_hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

Result<nlohmann::json> parse_json_bounded(std::string_view text, const BoundedJsonOptions& options) {
  return parse_bounded<nlohmann::json>(text, options);
}

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  BoundedJsonOptions options;
  options.max_depth = max_depth;
  options.max_bytes = max_bytes;
  return parse_bounded<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text, const BoundedJsonOptions& options) {
  return parse_bounded<nlohmann::ordered_json>(text, options);
}

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const long unit = escape_unit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escape_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      // Any other escape is two characters, or a "\u" with its four digits copied as they come.
      out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
    }
  }
  return out;
}

}  // namespace papyrel::utils

namespace papyrel::utils {

bool json_value_closes(std::string_view text) {
  std::size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return false;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') return true;  // a number or a literal: nothing shows a cut
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return true;  // a stray closer: not a cut, whatever else it is
      if (--depth == 0) return true;
    }
  }
  return false;
}

}  // namespace papyrel::utils
