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

// Builds the value through nlohmann's own DOM builder, counting open containers on the way in.
class DepthLimitedBuilder {
 public:
  using json = nlohmann::json;
  DepthLimitedBuilder(json& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    error_ = fmt::format("nesting deeper than {} levels", max_depth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it; JSON
  // allows one nowhere.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return Errf("NUL byte at column {}", nul + 1);
  nlohmann::json value;
  DepthLimitedBuilder builder(value, max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return Err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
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
