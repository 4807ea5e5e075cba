// info.json: the exact writer, a strict/lenient reader that reports faults with line and column
// and rejects a key repeated inside one entry, and the per-library read-modify-write.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/paper_extract/metadata.h"
#include "utils/paper_extract/text_terms.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "vector_db/library_paths.h"

namespace papyrel::paper_extract {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------
// Writing
// ------------------------------------------------------------------------------------------------

namespace {

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters compare above 0x20 and are copied
    // as they are. As negative chars they would be taken for control characters and escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes the shortest decimal that reads back as the same double, in a form that still looks like
// a float. JSON has no NaN or infinity, so these become null, which read_optional_float turns into
// an unset field.
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, res.ptr);
  // A whole number gets a fraction so that it stays a float in the file: 12 becomes 12.0. A text
  // with an exponent, such as 1e+20, is left alone because the exponent already marks it.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  // "1e+20" -> "1e20", "1e-07" -> "1e-7": the compact exponent form.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    // For "1e-07" the exponent starts as "-07": the sign is remembered and removed, the leading
    // zero goes, and "1e-7" is put together again. The last digit is never stripped.
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  out += text;
}

// Writes the members of one object at `indent`, each "key": value, handling the separators.
class ObjectWriter {
 public:
  // The writer keeps a reference to the caller's string, which must outlive it. Nested objects use
  // a second writer on the same string, so the inner one has to be closed before the outer one
  // goes on to its next member.
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) {}
  std::string& member(std::string_view key) {
    // The opening brace is put off until the first member, so the same test chooses between the
    // brace and the comma. No comma is ever left behind the last member.
    out_ += first_ ? "{\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
    write_string(out_, key);
    out_ += ": ";
    return out_;
  }
  void close() {
    // Without members no brace has been written yet, so both are written here.
    if (first_) {
      out_ += "{}";
      return;
    }
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_), ' ');
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

// Only the two optional names may be left out. display_name is written even when empty, because
// both decoders of the object form refuse an author without it.
void write_author(std::string& out, const CitationAuthor& a, int indent) {
  ObjectWriter w(out, indent);
  write_string(w.member("display_name"), a.display_name);
  if (a.family_name) write_string(w.member("family_name"), *a.family_name);
  if (a.given_name) write_string(w.member("given_name"), *a.given_name);
  w.close();
}

// Writes the members in the order of kFields. Unset optional fields are left out, except abstract,
// which is written as null. A new field has to be added here, in to_json, in kFields with the
// counts of 17, in read_field and in to_strict, or it is lost on one of these ways.
void write_entry(std::string& out, const DocumentSummary& e, int indent) {
  ObjectWriter w(out, indent);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) write_string(w.member(key), *v);
  };
  write_string(w.member("title"), e.title);
  if (e.abstract)
    write_string(w.member("abstract"), *e.abstract);
  else
    w.member("abstract") += "null";
  text("doi", e.doi);
  if (e.cited_by_count) w.member("cited_by_count") += std::to_string(*e.cited_by_count);
  text("publication_date", e.publication_date);
  text("journal", e.journal);
  if (e.journal_field_percentile) write_double(w.member("journal_field_percentile"), *e.journal_field_percentile);
  if (e.journal_rank_in_library) w.member("journal_rank_in_library") += std::to_string(*e.journal_rank_in_library);
  // An unset list and an empty one stay different: the first leaves the member out, the second
  // writes "[]", and read_optional_authors reads them back as unset and empty.
  if (e.authors) {
    std::string& o = w.member("authors");
    if (e.authors->empty()) {
      o += "[]";
    } else {
      o += "[\n";
      for (std::size_t k = 0; k < e.authors->size(); ++k) {
        if (k) o += ",\n";
        // Elements stand two spaces deeper than their member. With an entry at indent 2, the
        // member name is at 4, each author object at 6 and the closing bracket at 4 again.
        o.append(static_cast<std::size_t>(indent + 4), ' ');
        write_author(o, (*e.authors)[k], indent + 4);
      }
      o.push_back('\n');
      o.append(static_cast<std::size_t>(indent + 2), ' ');
      o.push_back(']');
    }
  }
  if (e.publication_year) w.member("publication_year") += std::to_string(*e.publication_year);
  text("volume", e.volume);
  text("pages", e.pages);
  text("metadata_source", e.metadata_source);
  if (e.match_confidence) write_double(w.member("match_confidence"), *e.match_confidence);
  text("pmid", e.pmid);
  text("pmcid", e.pmcid);
  // This list is not optional in DocumentSummary, so empty and missing mean the same. Leaving the
  // empty list out is undone by to_strict, which gives an empty list for a missing one.
  if (!e.mesh_terms.empty()) {
    std::string& o = w.member("mesh_terms");
    o += "[\n";
    for (std::size_t k = 0; k < e.mesh_terms.size(); ++k) {
      if (k) o += ",\n";
      o.append(static_cast<std::size_t>(indent + 4), ' ');
      write_string(o, e.mesh_terms[k]);
    }
    o.push_back('\n');
    o.append(static_cast<std::size_t>(indent + 2), ' ');
    o.push_back(']');
  }
  w.close();
}

}  // namespace

std::string serialize_info_json(const InfoJsonEntries& entries) {
  std::string out;
  // An estimate that only saves reallocations; longer entries let the string grow as usual.
  out.reserve(entries.size() * 256 + 2);
  ObjectWriter w(out, 0);
  // Each entry is appended directly behind its key, in the iteration order of the container.
  // Indent 2 is where the members of the top-level object stand.
  for (const auto& [key, entry] : entries) write_entry(w.member(key), entry, 2);
  w.close();
  return out;
}

// Builds the same members in the same order as write_author, since ordered_json keeps the order of
// insertion. The two have to be changed together.
void to_json(nlohmann::ordered_json& j, const CitationAuthor& a) {
  j = nlohmann::ordered_json::object();
  j["display_name"] = a.display_name;
  if (a.family_name) j["family_name"] = *a.family_name;
  if (a.given_name) j["given_name"] = *a.given_name;
}

// The counterpart of write_entry as a JSON value instead of text: the same names, order and rules
// for unset fields, with abstract again the one that becomes null.
void to_json(nlohmann::ordered_json& j, const DocumentSummary& e) {
  j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  auto number = [&](const char* key, const std::optional<double>& v) {
    // The null goes into the value itself, so code that inspects it before it is written also sees
    // null and not a NaN that claims to be a number.
    if (v) j[key] = std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["title"] = e.title;
  j["abstract"] = e.abstract ? nlohmann::ordered_json(*e.abstract) : nlohmann::ordered_json(nullptr);
  text("doi", e.doi);
  if (e.cited_by_count) j["cited_by_count"] = *e.cited_by_count;
  text("publication_date", e.publication_date);
  text("journal", e.journal);
  number("journal_field_percentile", e.journal_field_percentile);
  if (e.journal_rank_in_library) j["journal_rank_in_library"] = *e.journal_rank_in_library;
  if (e.authors) {
    // ordered_json stores its members in a vector, so adding another member to j may move this
    // array. The reference is used only until the loop ends, before the next member is added.
    auto& arr = j["authors"] = nlohmann::ordered_json::array();
    for (const auto& a : *e.authors) {
      nlohmann::ordered_json aj;
      to_json(aj, a);
      arr.push_back(std::move(aj));
    }
  }
  if (e.publication_year) j["publication_year"] = *e.publication_year;
  text("volume", e.volume);
  text("pages", e.pages);
  text("metadata_source", e.metadata_source);
  number("match_confidence", e.match_confidence);
  text("pmid", e.pmid);
  text("pmcid", e.pmcid);
  if (!e.mesh_terms.empty()) j["mesh_terms"] = e.mesh_terms;
}

// Accepts an author in two shapes: an object with named members, or an array holding display_name,
// family_name and given_name in that order. InfoReader::read_author takes the same two shapes from
// text.
Status decode_value(const nlohmann::json& j, CitationAuthor& out) {
  if (j.is_array()) {
    // The length is checked before the elements are read, because indexing a const array past its
    // end is undefined in nlohmann's library.
    if (j.size() != 3) return Errf("invalid length {}, expected struct CitationAuthor with 3 elements", j.size());
    PAPYREL_CHECK(utils::decode_value(j[0], out.display_name));
    PAPYREL_CHECK(utils::decode_value(j[1], out.family_name));
    return utils::decode_value(j[2], out.given_name);
  }
  if (!j.is_object()) return utils::invalid_type(j, "struct CitationAuthor");
  PAPYREL_CHECK(utils::required_field(j, "display_name", out.display_name));
  PAPYREL_CHECK(utils::optional_field(j, "family_name", out.family_name));
  return utils::optional_field(j, "given_name", out.given_name);
}

// ------------------------------------------------------------------------------------------------
// Reading
// ------------------------------------------------------------------------------------------------

namespace {

// A JSON reader over the file text that decodes entries as it goes, so that every fault is
// reported with the line and column where the reader stood, a key repeated inside an entry can be
// refused, and a key repeated at the top level keeps the later member.
class InfoReader {
 public:
  // Both views are kept, not copied, so the text and the record name must outlive the reader. The
  // record name appears only in error messages. Lenient reading allows a missing or null title and
  // a null mesh_terms; the syntax rules are the same in both modes.
  InfoReader(std::string_view text, std::string_view record_name, bool lenient)
      : s_(text), record_(record_name), lenient_(lenient) {}

  // Reads the whole file in one pass, decoding each entry while the cursor moves over it. The
  // first fault ends the read with an error, so no partial set of entries is returned.
  Result<DocSummaryEntries> read_file() {
    DocSummaryEntries entries;
    skip_ws();
    if (peek() != '{') {
      // Empty or blank text is an error here, not an empty set of entries. The case of a file that
      // does not exist is handled earlier, in load_for_rewrite.
      if (at_end()) return fail("EOF while parsing a value");
      PAPYREL_TRY(auto desc, describe_next_value());
      return fail(fmt::format("invalid type: {}, expected a map", desc));
    }
    ++pos_;
    PAPYREL_CHECK(read_members([&](std::string key) -> Status {
      DocSummary entry;
      PAPYREL_CHECK(read_entry(entry));
      // A later entry under the same key replaces the earlier one as a whole; fields of the two
      // are not merged.
      entries.insert_or_assign(std::move(key), std::move(entry));
      return Ok();
    }));
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    if (pos_ < s_.size()) {
      ++pos_;
      return fail("trailing characters");
    }
    return entries;
  }

 private:
  enum class Kind { Null, Bool, String, Integer, NegativeInteger, Float, Array, Object };

  std::string_view s_;
  std::string_view record_;
  bool lenient_;
  // Index of the next unread byte. All the read functions move it forward, and fail derives line
  // and column from it, so where it stands when fail is called decides what position is reported.
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // The zero byte returned at the end matches none of the characters the callers look for. They
  // ask at_end afterwards to choose between an EOF message and one about a wrong character.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // The position is counted from the start of the text only when a fault occurs, so reading a good
  // file costs nothing extra. Columns count the bytes consumed on the line, not characters: in
  // {"a"x the missing colon is reported at column 4, and a two-byte letter before it would add 2.
  tl::unexpected<std::string> fail(std::string_view message) const {
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t end = std::min(pos_, s_.size());
    for (std::size_t k = 0; k < end; ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return Errf("{} at line {} column {}", message, line, column);
  }

  Status expect_colon() {
    skip_ws();
    if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return Ok();
  }

  // The caller has already seen the opening quote. Escapes are decoded, and other bytes from 0x20
  // up are copied without a look at their encoding, which is why the file readers below check for
  // UTF-8 first.
  Result<std::string> read_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          PAPYREL_TRY(char32_t cp, read_hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
            pos_ += 2;
            PAPYREL_TRY(char32_t low, read_hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          utils::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  Result<char32_t> read_hex4() {
    // All four digits must be present before the first is read, so the loop can index without
    // further checks. The cursor goes to the end so that the EOF fault is reported there.
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return v;
  }

  // A number token: its text and whether it is an integer literal.
  struct Number {
    // A view into the file text, valid as long as that text is.
    std::string_view text;
    // Decided by spelling, not by value: 3.0 and 1e2 have a fraction or an exponent and so are not
    // integers.
    bool integer;
    bool negative;
  };

  Result<Number> read_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number");
    // A leading zero ends the integer part. In 012 the token is just 0, and the 1 behind it is
    // then refused by the caller, which expects a separator.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++pos_;
      if (at_end() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number");
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (at_end() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number");
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    return Number{s_.substr(start, pos_ - start), integer, negative};
  }

  Status expect_literal(std::string_view word) {
    // Only the prefix is compared, and the cursor stays put on a mismatch. In "truex" the word is
    // accepted and the x fails as a missing separator in the caller.
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return Ok();
  }

  // Skips one well-formed value of any kind.
  Status skip_value(int depth = 0) {
    // Each level of nesting is one more recursive call, so this limit keeps deep text from using
    // up the stack. Depth counts from the value where skipping began, not from the top of the
    // file.
    if (depth > 128) return fail("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    // The decoded string is thrown away, but it is still read in full, so a bad escape inside a
    // skipped value is an error like anywhere else.
    if (c == '"') return read_string().map([](auto&&) {});
    if (c == 't') return expect_literal("true");
    if (c == 'f') return expect_literal("false");
    if (c == 'n') return expect_literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return read_number().map([](auto&&) {});
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      skip_ws();
      // The empty container is settled before the loop. Inside it a value or key must follow every
      // comma, so "[1,]" fails with "expected value".
      if (peek() == close) {
        ++pos_;
        return Ok();
      }
      for (;;) {
        if (close == '}') {
          skip_ws();
          if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
          PAPYREL_CHECK(read_string().map([](auto&&) {}));
          PAPYREL_CHECK(expect_colon());
        }
        PAPYREL_CHECK(skip_value(depth + 1));
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == close) {
          ++pos_;
          return Ok();
        }
        return fail(at_end() ? (close == ']' ? "EOF while parsing a list" : "EOF while parsing an object")
                             : (close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
    }
    return fail("expected value");
  }

  // Describes the value at the reader (consuming it), the way type errors quote it.
  Result<std::string> describe_next_value() {
    // The value is consumed so that the type error made from this description is positioned after
    // it. A value that is itself malformed gives its own syntax fault instead of a description.
    skip_ws();
    char c = peek();
    if (c == '"') {
      PAPYREL_TRY(std::string s, read_string());
      // dump adds the quotes and escapes. The replace handler is needed because dump otherwise
      // throws on a string that is not valid UTF-8.
      return fmt::format("string {}", nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (c == 't' || c == 'f') {
      PAPYREL_CHECK(expect_literal(c == 't' ? "true" : "false"));
      return fmt::format("boolean `{}`", c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      PAPYREL_CHECK(expect_literal("null"));
      return std::string("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      PAPYREL_TRY(Number n, read_number());
      // Integers are quoted as they were spelled, while floats go through write_double first, so
      // 1.50 is described as 1.5.
      if (n.integer) return fmt::format("integer `{}`", n.text);
      return fmt::format("floating point `{}`", format_float_text(n.text));
    }
    if (c == '[') {
      PAPYREL_CHECK(skip_value());
      return std::string("sequence");
    }
    if (c == '{') {
      PAPYREL_CHECK(skip_value());
      return std::string("map");
    }
    return fail(at_end() ? "EOF while parsing a value" : "expected value");
  }

  static std::string format_float_text(std::string_view text) {
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    std::string out;
    write_double(out, v);
    return out;
  }

  // --- typed fields ---

  // True when the value at the reader is null (consumed).
  bool take_null() {
    skip_ws();
    // On a match the four bytes are consumed; otherwise the cursor is left at the start of the
    // value, after the white space, ready for a typed read.
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return true;
    }
    return false;
  }

  // For a number 5 where text belongs, this gives "invalid type: integer `5`, expected a string".
  // It always returns an error, since reading the value either fails or leads to the message.
  Status type_error(std::string_view expected) {
    PAPYREL_TRY(std::string desc, describe_next_value());
    return fail(fmt::format("invalid type: {}, expected {}", desc, expected));
  }

  Status read_text(std::string& out) {
    skip_ws();
    if (peek() != '"') return type_error("a string");
    PAPYREL_TRY(out, read_string());
    return Ok();
  }

  // A null and a missing member end up the same, as an unset field: null resets it here, and a
  // missing member never reaches this function.
  Status read_optional_text(std::optional<std::string>& out) {
    if (take_null()) {
      out.reset();
      return Ok();
    }
    std::string v;
    PAPYREL_CHECK(read_text(v));
    out = std::move(v);
    return Ok();
  }

  // The range check is left to from_chars for the field's own type. An unsigned type does not take
  // a minus sign, so -1 for a u64 field becomes "invalid value: integer `-1`".
  template <class Int>
  Status read_optional_integer(std::optional<Int>& out, std::string_view type_name) {
    if (take_null()) {
      out.reset();
      return Ok();
    }
    skip_ws();
    char c = peek();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return type_error(type_name);
    std::size_t start = pos_;
    PAPYREL_TRY(Number n, read_number());
    // Whole values in float spelling are refused as well: a publication_year of 2020.0 is a type
    // error.
    if (!n.integer) return fail(fmt::format("invalid type: floating point `{}`, expected {}", format_float_text(n.text), type_name));
    Int v{};
    auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (res.ec != std::errc() || res.ptr != n.text.data() + n.text.size()) {
      // Out of range for the field: an integer that does not fit, or one too large for any
      // integer type (then it reads as a float).
      unsigned long long big = 0;
      // The second conversion, without the sign, only picks the message. For a u32 field
      // 4294967296 fits in 64 bits and is an "invalid value: integer"; 18446744073709551616, which
      // is 2^64, does not and is reported as a floating point. Negative numbers keep the integer
      // message at any size.
      auto fits_u64 = std::from_chars(n.text.data() + (n.negative ? 1 : 0), n.text.data() + n.text.size(), big);
      if (fits_u64.ec != std::errc() && !n.negative) {
        pos_ = start;
        skip_ws();
        PAPYREL_TRY(Number again, read_number());
        return fail(fmt::format("invalid type: floating point `{}`, expected {}", format_float_text(again.text), type_name));
      }
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, type_name));
    }
    out = v;
    return Ok();
  }

  Status read_optional_float(std::optional<double>& out) {
    if (take_null()) {
      out.reset();
      return Ok();
    }
    skip_ws();
    char c = peek();
    // Integer spelling is accepted for a float field: 98 is read as 98.0, and a rewrite then
    // spells it 98.0.
    if (!(c == '-' || (c >= '0' && c <= '9'))) return type_error("f64");
    PAPYREL_TRY(Number n, read_number());
    double v = 0;
    std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    out = v;
    return Ok();
  }

  Status read_string_list(std::vector<std::string>& out) {
    skip_ws();
    // A null is not accepted in place of the list, nor as one of its elements, since read_text
    // insists on a quote. The lenient null for mesh_terms is taken by read_field before this call.
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    out.clear();
    return read_elements([&](std::size_t) -> Status {
             std::string v;
             PAPYREL_CHECK(read_text(v));
             out.push_back(std::move(v));
             return Ok();
           })
        .map([](std::size_t) {});
  }

  // Reads the members of an object whose "{" was just consumed, up to and including its "}",
  // calling `member` with each key once the cursor stands on the member's value.
  Status read_members(const std::function<Status(std::string key)>& member) {
    skip_ws();
    // Handling the empty object before the loop means that a comma must be followed by another
    // key, so {"a":1,} fails with "key must be a string".
    if (peek() == '}') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      skip_ws();
      if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
      PAPYREL_TRY(std::string key, read_string());
      PAPYREL_CHECK(expect_colon());
      // The callback must consume exactly one value, also for a key it does not know. If it left
      // the cursor elsewhere, the separator check that follows would fail or read the text out of
      // step.
      PAPYREL_CHECK(member(std::move(key)));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Ok();
      }
      return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  // Reads the elements of an array whose "[" was just consumed, up to and including its "]",
  // calling `element` with each element's index; returns how many there were.
  Result<std::size_t> read_elements(const std::function<Status(std::size_t)>& element) {
    std::size_t count = 0;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return count;
    }
    for (;;) {
      // The same contract as for members: the callback moves the cursor over exactly one element.
      // After a trailing comma it is called on the closing bracket and has to fail there, which
      // the typed reads and skip_value do.
      PAPYREL_CHECK(element(count));
      ++count;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return count;
      }
      return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }


  Status read_author(CitationAuthor& out) {
    skip_ws();
    if (peek() == '[') {
      ++pos_;
      PAPYREL_TRY(std::size_t count, read_elements([&](std::size_t index) -> Status {
                    if (index == 0) return read_text(out.display_name);
                    if (index == 1) return read_optional_text(out.family_name);
                    if (index == 2) return read_optional_text(out.given_name);
                    // Surplus elements are skipped rather than refused at once, so that the count
                    // below is the true length: four elements give "invalid length 4".
                    return skip_value();
                  }));
      if (count != 3) return fail(fmt::format("invalid length {}, expected struct CitationAuthor with 3 elements", count));
      return Ok();
    }
    if (peek() != '{') return type_error("struct CitationAuthor");
    ++pos_;
    // Marks keys, not values, so a repeated family_name is refused even when the first one was
    // null.
    bool seen[3] = {false, false, false};
    PAPYREL_CHECK(read_members([&](std::string key) -> Status {
      int index = key == "display_name" ? 0 : key == "family_name" ? 1 : key == "given_name" ? 2 : -1;
      if (index >= 0) {
        if (seen[index]) return fail(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
      }
      if (index == 0) return read_text(out.display_name);
      if (index == 1) return read_optional_text(out.family_name);
      if (index == 2) return read_optional_text(out.given_name);
      // An unknown member must be well formed but is not kept, so it is gone after a rewrite.
      return skip_value();
    }));
    // This holds in lenient mode too, where only the entry's own title may be missing.
    if (!seen[0]) return fail("missing field `display_name`");
    return Ok();
  }

  Status read_optional_authors(std::optional<std::vector<CitationAuthor>>& out) {
    if (take_null()) {
      out.reset();
      return Ok();
    }
    skip_ws();
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    // Collected apart from the output, so the field is assigned only when the whole list has been
    // read.
    std::vector<CitationAuthor> list;
    PAPYREL_CHECK(read_elements([&](std::size_t) -> Status {
                    CitationAuthor a;
                    PAPYREL_CHECK(read_author(a));
                    list.push_back(std::move(a));
                    return Ok();
                  }).map([](std::size_t) {}));
    out = std::move(list);
    return Ok();
  }

  // The position in this table is the index that read_field switches on and the place of the field
  // in an entry written as an array. Moving a name would change what existing arrays mean, so the
  // order has to stay in step with both.
  static constexpr const char* kFields[17] = {
      "title", "abstract", "doi", "cited_by_count", "publication_date", "journal", "journal_field_percentile",
      "journal_rank_in_library", "authors", "publication_year", "volume", "pages", "metadata_source",
      "match_confidence", "pmid", "pmcid", "mesh_terms"};

  // Reads the value under the cursor into the field with this index in kFields. Both shapes of an
  // entry come through here; index -1, for an unknown key or a surplus element, skips the value.
  Status read_field(int index, DocSummary& e) {
    switch (index) {
      case 0:
        // Strict reading refuses a null title, because DocumentSummary has no way to say that it
        // is unset.
        if (lenient_) return read_optional_text(e.title);
        {
          std::string title;
          PAPYREL_CHECK(read_text(title));
          e.title = std::move(title);
          return Ok();
        }
      case 1: return read_optional_text(e.abstract);
      case 2: return read_optional_text(e.doi);
      case 3: return read_optional_integer(e.cited_by_count, "u64");
      case 4: return read_optional_text(e.publication_date);
      case 5: return read_optional_text(e.journal);
      case 6: return read_optional_float(e.journal_field_percentile);
      case 7: return read_optional_integer(e.journal_rank_in_library, "u32");
      case 8: return read_optional_authors(e.authors);
      case 9: return read_optional_integer(e.publication_year, "i32");
      case 10: return read_optional_text(e.volume);
      case 11: return read_optional_text(e.pages);
      case 12: return read_optional_text(e.metadata_source);
      case 13: return read_optional_float(e.match_confidence);
      case 14: return read_optional_text(e.pmid);
      case 15: return read_optional_text(e.pmcid);
      case 16:
        // The order of the test matters: take_null consumes the null, so it may run only in
        // lenient mode. In strict mode the null stays in place and read_string_list reports it as
        // a type error.
        if (lenient_ && take_null()) {
          e.mesh_terms.reset();
          return Ok();
        }
        {
          std::vector<std::string> terms;
          PAPYREL_CHECK(read_string_list(terms));
          e.mesh_terms = std::move(terms);
          return Ok();
        }
      default: return skip_value();
    }
  }

  // Takes an entry as an object with named fields or as an array in the order of kFields. Fields
  // that do not occur keep the unset state of the fresh record passed in by read_file.
  Status read_entry(DocSummary& e) {
    skip_ws();
    if (peek() == '[') {
      ++pos_;
      PAPYREL_TRY(std::size_t count, read_elements([&](std::size_t index) {
                    return read_field(index < 17 ? static_cast<int>(index) : -1, e);
                  }));
      // Sixteen elements are enough because the last field, mesh_terms, may be left off. With 15
      // or 18 the length is wrong, even if each single element was read without a fault.
      if (count != 16 && count != 17)
        return fail(fmt::format("invalid length {}, expected struct {} with 17 elements", count, record_));
      return Ok();
    }
    if (peek() != '{') return type_error(fmt::format("struct {}", record_));
    ++pos_;
    bool seen[17] = {};
    PAPYREL_CHECK(read_members([&](std::string key) -> Status {
      int index = -1;
      // No name occurs twice in the table, so at most one index matches; a key that is not in it
      // stays at -1 and is skipped by read_field.
      for (int k = 0; k < 17; ++k)
        if (key == kFields[k]) index = k;
      if (index >= 0) {
        if (seen[index]) return fail(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
      }
      return read_field(index, e);
    }));
    // A title that is present but empty passes; only the missing member is an error.
    if (!lenient_ && !seen[0]) return fail("missing field `title`");
    return Ok();
  }
};

// Turns the record with all fields optional into the one used for writing. After a strict read the
// title is always set for an entry in object form. A missing mesh_terms becomes an empty list,
// which write_entry leaves out again, so a rewrite adds no member.
DocumentSummary to_strict(DocSummary&& d) {
  DocumentSummary e;
  e.title = std::move(d.title).value_or(std::string());
  e.abstract = std::move(d.abstract);
  e.doi = std::move(d.doi);
  e.cited_by_count = d.cited_by_count;
  e.publication_date = std::move(d.publication_date);
  e.journal = std::move(d.journal);
  e.journal_field_percentile = d.journal_field_percentile;
  e.journal_rank_in_library = d.journal_rank_in_library;
  e.authors = std::move(d.authors);
  e.publication_year = d.publication_year;
  e.volume = std::move(d.volume);
  e.pages = std::move(d.pages);
  e.metadata_source = std::move(d.metadata_source);
  e.match_confidence = d.match_confidence;
  e.pmid = std::move(d.pmid);
  e.pmcid = std::move(d.pmcid);
  e.mesh_terms = std::move(d.mesh_terms).value_or(std::vector<std::string>());
  return e;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = utils::next_code_point(s, i);
    // U+FFFD is taken as the sign of malformed bytes, unless the text really holds that character,
    // which is the three bytes EF BF BD. Without the exception, a title with a genuine replacement
    // character would make the file unreadable.
    if (c == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// Reads the file for a rewrite: no file gives no entries; an unreadable or unparsable file is an
// error, so that a rewrite never drops the entries stored there.
Result<InfoJsonEntries> load_for_rewrite(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return InfoJsonEntries{};
  auto text = utils::read_file(path);
  if (!text) return Errf("Read info.json: {}", text.error());
  // Checked before parsing, because the reader copies string bytes unchecked and a rewrite would
  // put broken ones back into the file.
  if (!is_valid_utf8(*text)) return Err("Read info.json: stream did not contain valid UTF-8");
  auto entries = parse_info_json(*text);
  if (!entries) return Errf("Parse info.json: {}", entries.error());
  return entries;
}

// The one way by which this file changes info.json: lock, read, let the callback edit the entries,
// write. An error at any step before the write leaves the stored file as it was.
Result<fs::path> locked_rewrite(std::string_view library,
                                const std::function<Result<bool>(InfoJsonEntries&)>& change) {
  PAPYREL_TRY(fs::path folder, vector_db::library_data_dir(library));
  std::error_code ec;
  // The first write to a library may come before its folder exists. A folder that is already there
  // is not an error.
  fs::create_directories(folder, ec);
  if (ec) return Errf("Create library dir: {}", ec.message());
  fs::path path = folder / "info.json";
  // Held until the function returns, so that reading, changing and writing form one step. Released
  // between the read and the write, it would let another holder of the lock store an entry that
  // this rewrite then overwrites.
  auto guard = utils::lock_path(path);
  PAPYREL_TRY(InfoJsonEntries entries, load_for_rewrite(path));
  PAPYREL_TRY(bool changed, change(entries));
  // A callback that returns false saves the write, and the caller still gets the path. Changes it
  // made to the entries before returning false are dropped.
  if (!changed) return path;
  // The full text is built in memory before the file is touched.
  std::string text = serialize_info_json(entries);
  auto written = utils::write_file_atomic(path, text);
  if (!written) return Errf("Write info.json: {}", written.error());
  return path;
}

}  // namespace

// Reads in strict mode and then converts each entry. Repeated top-level keys were already settled
// in favour of the later one by the reader, so emplace meets each key once.
Result<InfoJsonEntries> parse_info_json(std::string_view text, std::string_view record_name) {
  InfoReader reader(text, record_name, false);
  PAPYREL_TRY(DocSummaryEntries read, reader.read_file());
  InfoJsonEntries out;
  for (auto& [key, entry] : read) out.emplace(key, to_strict(std::move(entry)));
  return out;
}

// Returns the reader's records without to_strict, so a caller can still tell an unset title or
// mesh_terms from an empty one.
Result<DocSummaryEntries> parse_info_json_lenient(std::string_view text) {
  InfoReader reader(text, "DocSummary", true);
  return reader.read_file();
}

Result<fs::path> library_info_json_path(std::string_view library) {
  PAPYREL_TRY(fs::path folder, vector_db::library_data_dir(library));
  return folder / "info.json";
}

Result<fs::path> write_library_info_json(std::string_view library, std::string key, DocumentSummary entry) {
  return locked_rewrite(library, [&](InfoJsonEntries& entries) -> Result<bool> {
    // Moving out of the captured arguments is fine because locked_rewrite calls the callback at
    // most once. An existing entry under the key is replaced as a whole, including fields that the
    // new one leaves unset.
    entries.insert_or_assign(std::move(key), std::move(entry));
    return true;
  });
}

Result<fs::path> update_library_info_json(std::string_view library,
                                          const std::function<Result<bool>(InfoJsonEntries&)>& change) {
  return locked_rewrite(library, change);
}

Result<InfoJsonEntries> read_library_info_json(std::string_view library) {
  PAPYREL_TRY(fs::path path, library_info_json_path(library));
  // The same lock as in locked_rewrite, so this read does not overlap a rewrite that holds it. A
  // library without the file gives empty entries, not an error.
  auto guard = utils::lock_path(path);
  return load_for_rewrite(path);
}

// Returns the sorted keys of the entries that have a title but no usable cited_by_count, not the
// counts themselves. Unlike read_library_info_json it reports a missing file as an error, and it
// looks at two fields only, so faults in other fields do not stop it.
Result<std::vector<std::string>> read_info_json_citation_counts(std::string_view library) {
  PAPYREL_TRY(fs::path path, library_info_json_path(library));
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return Errf("info.json not found: {}", path.string());
  auto text = utils::read_file(path);
  if (!text) return Errf("Read info.json: {}", text.error());
  if (!is_valid_utf8(*text)) return Err("Read info.json: stream did not contain valid UTF-8");
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return Errf("Parse info.json: {}", e.what());
  }
  if (!root.is_object()) return Errf("Parse info.json: invalid type: {}, expected a map", utils::describe_json_value(root));
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const auto& v = it.value();
    // Stays empty when the entry is not an object or its title is missing or not a string. Such
    // entries are passed over below, like those whose title is only blanks.
    std::string title;
    if (v.is_object()) {
      auto t = v.find("title");
      if (t != v.end() && t->is_string()) title = t->get<std::string>();
    }
    if (trim_view(title).empty()) continue;
    if (v.is_object()) {
      // A count of 0 is present and keeps the entry off the list. A null, a negative number, a
      // float such as 3.0 or a string is not an unsigned integer, so those keys are returned.
      auto count = v.find("cited_by_count");
      // An integer literal from 0 to 2^64-1 counts; nlohmann keeps those as unsigned integers.
      if (count != v.end() && count->is_number_unsigned()) continue;
    }
    keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace papyrel::paper_extract
