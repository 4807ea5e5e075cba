#include "utils/json_strict.h"

#include <set>
#include <string>
#include <vector>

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

// Builds the value through nlohmann's own DOM builder, counting open containers on the way in and
// the memory the value will hold: an element of a list costs a node and its share of the list's
// spare room, an object a tree and a tree node per member, a long string its bytes. The counts are
// close to what the builder really allocates, so the limit holds whatever the shape of the text.
class BoundedBuilder {
 public:
  using json = nlohmann::json;
  BoundedBuilder(json& root, std::size_t max_depth, std::size_t max_bytes)
      : dom_(root, false), max_depth_(max_depth), max_bytes_(max_bytes) {}

  bool null() { return value(0) && dom_.null(); }
  bool boolean(bool v) { return value(0) && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value(0) && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(0) && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return value(0) && dom_.number_float(v, s); }
  bool string(json::string_t& v) { return value(kString + text_bytes(v)) && dom_.string(v); }
  bool binary(json::binary_t& v) { return value(kString + v.size()) && dom_.binary(v); }
  bool key(json::string_t& v) { return charge(kMember + text_bytes(v)) && dom_.key(v); }
  bool start_object(std::size_t n) { return value(kObject) && enter(false) && dom_.start_object(n); }
  bool start_array(std::size_t n) { return value(kArray) && enter(true) && dom_.start_array(n); }
  bool end_object() {
    leave();
    return dom_.end_object();
  }
  bool end_array() {
    leave();
    return dom_.end_array();
  }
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
    if (max_bytes_ == 0 || used_ <= max_bytes_) return true;
    error_ = fmt::format("the value needs more than {} bytes of memory", max_bytes_);
    return false;
  }

  // A value in a list costs its node; in an object the member's node was counted with its key.
  bool value(std::size_t own) { return charge(own + (in_array_.empty() || in_array_.back() ? kElement : 0)); }

  bool enter(bool array) {
    if (++depth_ > max_depth_) {
      error_ = fmt::format("nesting deeper than {} levels", max_depth_);
      return false;
    }
    in_array_.push_back(array);
    return true;
  }
  void leave() {
    --depth_;
    if (!in_array_.empty()) in_array_.pop_back();
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t max_depth_;
  std::size_t max_bytes_;
  std::size_t depth_ = 0;
  std::size_t used_ = 0;
  std::vector<bool> in_array_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it; JSON
  // allows one nowhere.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return Errf("NUL byte at column {}", nul + 1);
  nlohmann::json value;
  {
    BoundedBuilder builder(value, max_depth, max_bytes);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
      std::string error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
      value = nullptr;  // what was built so far goes before the answer is made
      return Err(std::move(error));
    }
  }
  return value;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace papyrel::utils
