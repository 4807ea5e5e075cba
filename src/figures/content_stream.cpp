/*
 * Cuts content bytes into tokens and gathers them into operations, each a keyword with the
 * operands that stood before it. The Lexer moves one position forward through the bytes; next()
 * gives one token per call, and arrays and dictionaries call it again one level deeper for their
 * members. for_each_content_operation_while holds the main loop: objects pile up until a keyword
 * comes, the visitor sees the operation, and the operands are cleared. The other entry points wrap
 * that loop. No errors are reported; input that ends early simply ends the walk.
 */
#include "figures/content_stream.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "utils/text.h"

namespace papyrel::figures {

using Kind = PdfObject::Kind;
using utils::ascii_hex_value;

namespace {

// Bounds the recursion between next, read_array and read_dict, so deep nesting cannot exhaust the
// stack.
constexpr int kMaxNesting = 32;
// No operator takes more operands, nor a text array more items, than a page's drawing needs; the
// rest of a longer run is passed over so that hostile content cannot hold memory without bound.
constexpr std::size_t kMaxOperands = 64;
// Caps the entries of a dictionary as well.
constexpr std::size_t kMaxItems = 65536;

bool is_white(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
// White space, delimiters and regular bytes together cover every byte value, so a byte that is
// neither of the first two belongs to a word.
bool is_regular(unsigned char c) { return !is_white(c) && !is_delimiter(c); }

// Holds a view, not a copy: the content must outlive the Lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token as an object, or an operator keyword in `keyword`; false at the end.
  // `closing` reports a "]" or ">>" that ends a container.
  enum class Token { End, Object, Keyword, CloseArray, CloseDict };

  // `depth` is the level of the caller, 0 outside any container. Only the output that fits the
  // returned token is set; the other keeps whatever it held.
  Token next(PdfObject& object, std::string& keyword, int depth) {
    for (;;) {
      skip_white_and_comments();
      if (pos_ >= s_.size()) return Token::End;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '/') {
        object = read_name();
        return Token::Object;
      }
      if (c == '(') {
        object = PdfObject::string_value(read_literal());
        return Token::Object;
      }
      if (c == '<') {
        // "<<" must be tested first, as a hex string starts with the same byte.
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
          pos_ += 2;
          object = read_dict(depth + 1);
          return Token::Object;
        }
        object = PdfObject::string_value(read_hex());
        return Token::Object;
      }
      if (c == '>') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
          pos_ += 2;
          return Token::CloseDict;
        }
        ++pos_;
        continue;
      }
      if (c == '[') {
        ++pos_;
        object = read_array(depth + 1);
        return Token::Object;
      }
      if (c == ']') {
        ++pos_;
        return Token::CloseArray;
      }
      if (!is_regular(c)) {  // ")", "{", "}": no token of their own here
        ++pos_;
        continue;
      }
      const std::size_t start = pos_;
      while (pos_ < s_.size() && is_regular(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      const std::string_view word = s_.substr(start, pos_ - start);
      // Numbers are tried before keywords: "-.5" is a number, while "1.2.3" and a lone "-" fail
      // the test and come out as keywords.
      if (auto number = read_number(word)) {
        object = std::move(*number);
        return Token::Object;
      }
      if (word == "true" || word == "false") {
        object = PdfObject::boolean_value(word == "true");
        return Token::Object;
      }
      // null is an object, so it takes a place among the operands.
      if (word == "null") {
        object = PdfObject::null();
        return Token::Object;
      }
      keyword.assign(word);
      return Token::Keyword;
    }
  }

  // After "ID": the image data runs to an "EI" that white space precedes and white space, a
  // delimiter or the end follows.
  void skip_inline_image_data() {
    // The one white-space byte after "ID" separates it from the data. It still serves as the byte
    // before "EI", so empty image data ends correctly.
    if (pos_ < s_.size() && is_white(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    while (pos_ + 1 < s_.size()) {
      // In "x EI Q" the data ends here; "EIx" or "xEI" is taken for image bytes and passed over.
      if (s_[pos_] == 'E' && s_[pos_ + 1] == 'I' && pos_ > 0 && is_white(static_cast<unsigned char>(s_[pos_ - 1])) &&
          (pos_ + 2 >= s_.size() || !is_regular(static_cast<unsigned char>(s_[pos_ + 2])))) {
        pos_ += 2;
        return;
      }
      ++pos_;
    }
    // With no "EI" found the rest counts as image data, and the following next() answers End.
    pos_ = s_.size();
  }

 private:
  void skip_white_and_comments() {
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (is_white(c)) {
        ++pos_;
      } else if (c == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        return;
      }
    }
  }

  // Takes an optional sign, digits and at most one dot over the whole word. Exponents are not
  // accepted, so "1e5" is no number.
  static std::optional<PdfObject> read_number(std::string_view w) {
    std::size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    bool digits = false;
    bool dot = false;
    for (; i < w.size(); ++i) {
      if (w[i] >= '0' && w[i] <= '9') {
        digits = true;
      } else if (w[i] == '.' && !dot) {
        dot = true;
      } else {
        return std::nullopt;
      }
    }
    if (!digits) return std::nullopt;
    const std::string text(w);
    if (!dot) {
      // strtoll reports overflow only through errno, which has to be cleared first. An integer too
      // large for long long, such as 99999999999999999999, falls through and becomes a real.
      errno = 0;
      const long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) return PdfObject::integer_value(v);
    }
    return PdfObject::real_value(std::strtod(text.c_str(), nullptr));
  }

  PdfObject read_name() {
    ++pos_;  // "/"
    std::string name;
    while (pos_ < s_.size() && is_regular(static_cast<unsigned char>(s_[pos_]))) {
      const char c = s_[pos_];
      // "#" with two hex digits stands for one byte: "#41" gives 4 * 16 + 1 = 65, "A". Otherwise
      // the "#" is kept as an ordinary character.
      if (c == '#' && pos_ + 2 < s_.size() && ascii_hex_value(static_cast<unsigned char>(s_[pos_ + 1])) >= 0 &&
          ascii_hex_value(static_cast<unsigned char>(s_[pos_ + 2])) >= 0) {
        name.push_back(static_cast<char>(ascii_hex_value(static_cast<unsigned char>(s_[pos_ + 1])) * 16 +
                                         ascii_hex_value(static_cast<unsigned char>(s_[pos_ + 2]))));
        pos_ += 3;
        continue;
      }
      name.push_back(c);
      ++pos_;
    }
    return PdfObject::name(std::move(name));
  }

  // Inner parentheses are kept and counted, so "(a(b)c)" gives "a(b)c". A string that never closes
  // returns what was read up to the end.
  std::string read_literal() {
    ++pos_;  // "("
    std::string out;
    int nesting = 1;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '(') {
        ++nesting;
        out.push_back(c);
      } else if (c == ')') {
        if (--nesting == 0) return out;
        out.push_back(c);
      } else if (c == '\\') {
        if (pos_ >= s_.size()) break;
        const char e = s_[pos_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          // A backslash before a line end joins the two lines and adds nothing; CR LF counts as
          // one line end.
          case '\r':
            if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
            break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              // One to three octal digits make a byte: "\101" is 64 + 0 + 1 = 65, "A". Values
              // above 255 keep their low eight bits, so "\400" gives 0.
              int v = e - '0';
              for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
                v = v * 8 + (s_[pos_++] - '0');
              out.push_back(static_cast<char>(v & 0xff));
            } else {
              // Any other escaped character stands for itself. This is how "\(", "\)" and "\\"
              // enter the text without changing `nesting`.
              out.push_back(e);
            }
        }
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  std::string read_hex() {
    ++pos_;  // "<"
    std::string out;
    // Holds the high digit while its low one is awaited, -1 when there is none. Bytes that are no
    // hex digits are skipped. An odd last digit counts as a high one: "<414>" gives 0x41 and 0x40.
    int pending = -1;
    while (pos_ < s_.size() && s_[pos_] != '>') {
      const int v = ascii_hex_value(static_cast<unsigned char>(s_[pos_++]));
      if (v < 0) continue;
      if (pending < 0) {
        pending = v;
      } else {
        out.push_back(static_cast<char>(pending * 16 + v));
        pending = -1;
      }
    }
    if (pos_ < s_.size()) ++pos_;
    if (pending >= 0) out.push_back(static_cast<char>(pending * 16));
    return out;
  }

  PdfObject read_array(int depth) {
    std::vector<PdfObject> items;
    PdfObject item;
    std::string keyword;
    for (;;) {
      // Past the limit the container comes back empty with its contents unread; the enclosing
      // container reads them as its own next tokens.
      if (depth > kMaxNesting) return PdfObject::array(std::move(items));
      const Token t = next(item, keyword, depth);
      if (t == Token::End || t == Token::CloseArray) break;
      // Items over the cap are still read, only not stored, so the closing bracket is found.
      // Keywords and a stray ">>" are ignored.
      if (t == Token::Object && items.size() < kMaxItems) items.push_back(std::move(item));
    }
    return PdfObject::array(std::move(items));
  }

  // Pairs names with the objects after them. Repeated keys are all kept in order, and a key with
  // no value at the end is dropped.
  PdfObject read_dict(int depth) {
    std::vector<PdfDictEntry> entries;
    PdfObject item;
    std::string keyword;
    std::optional<std::string> key;
    for (;;) {
      if (depth > kMaxNesting) break;
      const Token t = next(item, keyword, depth);
      if (t == Token::End || t == Token::CloseDict) break;
      if (t != Token::Object) continue;
      if (!key) {
        // While a key is awaited, an object that is not a name is dropped and the wait goes on.
        if (item.is(Kind::Name)) key = std::move(item.text);
        continue;
      }
      if (entries.size() < kMaxItems) entries.push_back({std::move(*key), std::move(item)});
      key.reset();
    }
    return PdfObject::dictionary(std::move(entries));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Wraps the visitor in one that never asks to stop.
void for_each_content_operation(std::string_view content, const std::function<void(const ContentOperation&)>& visit) {
  for_each_content_operation_while(content, [&](const ContentOperation& op) {
    visit(op);
    return true;
  });
}

void for_each_content_operation_while(std::string_view content,
                                      const std::function<bool(const ContentOperation&)>& visit) {
  Lexer lexer(content);
  // One operation is reused for the whole walk, so a visitor must copy whatever it wants to keep.
  ContentOperation operation;
  PdfObject object;
  std::string keyword;
  for (;;) {
    const auto t = lexer.next(object, keyword, 0);
    if (t == Lexer::Token::End) return;
    if (t == Lexer::Token::Object) {
      // Operands with no operator after them: the oldest go, as no operator reads so many.
      if (operation.operands.size() >= kMaxOperands) operation.operands.erase(operation.operands.begin());
      operation.operands.push_back(std::move(object));
      continue;
    }
    // A stray "]" or ">>" is ignored and leaves the gathered operands in place.
    if (t != Lexer::Token::Keyword) continue;
    if (keyword == "BI") {
      // The inline image's parameters run to "ID", its data to "EI"; none of it is an operation.
      for (;;) {
        const auto u = lexer.next(object, keyword, 0);
        if (u == Lexer::Token::End) return;
        if (u == Lexer::Token::Keyword && keyword == "ID") break;
      }
      // Must follow the "ID" token directly: the position then stands at the byte after it, and
      // reading image bytes as tokens would yield false operations.
      lexer.skip_inline_image_data();
      operation.operands.clear();
      continue;
    }
    operation.op = keyword;
    // When the visitor answers false, the rest of the content is not read.
    if (!visit(operation)) return;
    operation.operands.clear();
  }
}

// Holds a copy of every operation at once; the visiting forms keep only the current one.
std::vector<ContentOperation> parse_content_operations(std::string_view content) {
  std::vector<ContentOperation> out;
  for_each_content_operation(content, [&](const ContentOperation& op) { out.push_back(op); });
  return out;
}

}  // namespace papyrel::figures
