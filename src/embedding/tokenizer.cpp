/*
 * Turns text into token ids with byte offsets, driven by a JSON tokenizer description. Parsing
 * fills an Impl in dependency order: the normaliser and pre-tokeniser settle the component family,
 * which decides how the model is read, and added tokens come after both. Encoding leaves the Impl
 * unchanged: it cuts the text at raw added tokens, normalises the gaps, cuts again at normalised
 * added tokens, and runs WordPiece or Unigram on the rest. Truncation, the template and padding
 * then follow in that order. Every normalised character carries the byte range it came from, which
 * is how offsets survive dropped, split or lowered characters.
 */
#include "embedding/tokenizer.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "embedding/tokenizer_unigram.h"
#include "utils/files.h"
#include "utils/text.h"
#include "utils/json_strict.h"

namespace papyrel::embedding {

using nlohmann::json;
using detail::NormChar;
using detail::Vocab;

namespace {

// ---------------------------------------------------------------------------------------------
// Unicode classes, as the BERT pipeline defines them.

bool is_bert_whitespace(char32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  // Vertical tab and form feed count as white space here, but normalize_range tests
  // is_bert_control first, so clean-text drops them rather than turning them into spaces.
  if (c < 0x80) return c == 0x0B || c == 0x0C;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Controls for clean-text: the "other" categories (Cc, Cf, Cn, Co, Cs) except tab, LF and CR.
bool is_bert_control(char32_t c) {
  // These three belong to category Cc, so they must be let through before the category test.
  // Otherwise clean-text would delete them and "a\tb" would become the single word "ab" instead of
  // "a b".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
          (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0;
}

// Kana and Hangul lie outside these ranges, so normalize_range puts no spaces around them and they
// stay joined to their neighbours.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(char32_t c) {
  // ASCII is decided by range, not by category: characters such as $, +, ^ and ` are symbols in
  // Unicode, yet they must split words here. Beyond ASCII only the P categories count.
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// Only category Mn qualifies. Spacing marks (Mc) and enclosing marks (Me) are kept when accents
// are stripped.
bool is_nonspacing_mark(char32_t c) {
  return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// Decides the word borders of single_word added tokens. An underscore is not alphanumeric here, so
// "_" next to such a token does not block the match.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c)) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// ---------------------------------------------------------------------------------------------
// Normalised text: each character remembers the byte range of the input character it came from,
// so tokens get offsets into the input (detail::NormChar).

struct NormalizerSettings {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};

// The lookup runs once and its result is cached, a failure included. ICU owns the instance, so it
// must not be deleted. With a null result push_decomposed passes characters through undecomposed.
const icu::Normalizer2* nfd_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// Each code point of the decomposition gets the byte range of the source character. An "é" at
// bytes 1 to 3 becomes "e" and U+0301, both with range [1, 3), so the "e" left after accent
// stripping still covers both input bytes.
void push_decomposed(std::vector<NormChar>& out, char32_t c, std::uint32_t begin, std::uint32_t end) {
  // No character below U+00C0 has a canonical decomposition, so the ICU lookup is skipped for
  // them.
  if (c >= 0xC0) {
    if (const icu::Normalizer2* nfd = nfd_instance()) {
      icu::UnicodeString decomposition;
      if (nfd->getDecomposition(static_cast<UChar32>(c), decomposition)) {
        for (int32_t i = 0; i < decomposition.length();) {
          UChar32 d = decomposition.char32At(i);
          out.push_back({static_cast<char32_t>(d), begin, end});
          // The decomposition is UTF-16, so a code point above U+FFFF takes two units and the
          // index must move past both.
          i += U16_LENGTH(d);
        }
        return;
      }
    }
  }
  out.push_back({c, begin, end});
}

// Canonical ordering of combining marks (stable by combining class within each run of marks).
void canonical_reorder(std::vector<NormChar>& chars) {
  std::size_t i = 0;
  while (i < chars.size()) {
    // Characters below U+0300 have combining class 0, which spares the ICU call for most Latin
    // text.
    if (chars[i].c < 0x300 || u_getCombiningClass(static_cast<UChar32>(chars[i].c)) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && chars[j].c >= 0x300 && u_getCombiningClass(static_cast<UChar32>(chars[j].c)) != 0) ++j;
    if (j - i > 1) {
      // For example U+0301 (class 230) followed by U+0323 (class 220) is swapped. The sort must be
      // stable because the order of marks of equal class is significant in canonical ordering.
      std::stable_sort(chars.begin() + static_cast<std::ptrdiff_t>(i), chars.begin() + static_cast<std::ptrdiff_t>(j),
                       [](const NormChar& a, const NormChar& b) {
                         return u_getCombiningClass(static_cast<UChar32>(a.c)) <
                                u_getCombiningClass(static_cast<UChar32>(b.c));
                       });
    }
    i = j;
  }
}

// BertNormalizer over text[begin, end): clean-text, Chinese-character spacing, accent stripping
// (NFD, then non-spacing marks removed), lower-casing, in that order.
void normalize_range(std::string_view text, std::size_t begin, std::size_t end,
                     const std::optional<NormalizerSettings>& settings, std::vector<NormChar>& out) {
  // The caller reuses this buffer between segments, so old characters must go first.
  out.clear();
  bool needs_reorder = false;
  for (std::size_t pos = begin; pos < end;) {
    // Offsets are narrowed to 32 bits, which holds because encode refuses longer input.
    const auto b = static_cast<std::uint32_t>(pos);
    char32_t c = utils::next_code_point(text, pos);
    const auto e = static_cast<std::uint32_t>(pos);
    // Without a normaliser the characters pass through one to one, still with their byte ranges,
    // so later stages need no special case.
    if (!settings) {
      out.push_back({c, b, e});
      continue;
    }
    if (settings->clean_text) {
      // A dropped character leaves a gap between the byte ranges of its neighbours. The ranges of
      // later characters do not shift, because they are taken from pos in the input and not from
      // the output length.
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_whitespace(c)) c = ' ';
    }
    const bool spaced = settings->handle_chinese_chars && is_chinese_char(c);
    // The added spaces share the byte range of the ideograph. BertPreTokenizer later drops them,
    // which leaves the ideograph as a word of its own.
    if (spaced) out.push_back({' ', b, e});
    if (settings->strip_accents && c >= 0x80) {
      std::size_t first = out.size();
      push_decomposed(out, c, b, e);
      // Order can only be disturbed by a decomposition into several code points or by a character
      // that may itself be a mark. The test from U+0300 up is deliberately broad: it also catches
      // ordinary letters, which costs a reorder pass but changes nothing.
      if (out.size() - first > 1 || (out.size() > first && out[first].c >= 0x300)) needs_reorder = true;
    } else {
      out.push_back({c, b, e});
    }
    if (spaced) out.push_back({' ', b, e});
  }
  if (!settings) return;
  if (settings->strip_accents) {
    if (needs_reorder) canonical_reorder(out);
    // Works on the decomposed text: "é" has become "e" plus a mark and loses the mark, while "ø"
    // has no canonical decomposition and stays as it is.
    std::erase_if(out, [](const NormChar& n) { return is_nonspacing_mark(n.c); });
  }
  if (settings->lowercase) {
    std::vector<NormChar> lowered;
    bool expanded = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      char32_t c = out[i].c;
      if (c < 0x80) {
        if (c >= 'A' && c <= 'Z') out[i].c = c + 32;
      } else if (c == 0x130) {
        // The one unconditional multi-character lower-case mapping: dotted capital I.
        if (!expanded) {
          // Up to the first expansion characters are lowered in place. Here that finished prefix
          // is copied once, and from then on each character is appended to `lowered`, since `out`
          // can no longer keep its length.
          lowered.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(i));
          expanded = true;
        }
        lowered.push_back({'i', out[i].begin, out[i].end});
        lowered.push_back({0x307, out[i].begin, out[i].end});
        continue;
      } else {
        // u_tolower maps one character to one character without looking at context, so a capital
        // sigma at the end of a word becomes the ordinary small sigma, not the final form.
        out[i].c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
      }
      if (expanded) lowered.push_back(out[i]);
    }
    if (expanded) out = std::move(lowered);
  }
}

// The matchers keep pointers to these objects inside Impl::added, so neither the vector nor a
// token's content may change once the matchers are built.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;   // as matched: normalised for a normalised token
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// Leftmost-longest matcher over a set of added tokens.
struct AddedTokenMatcher {
  std::vector<const AddedToken*> tokens;  // longest first
  // Indexed by byte value: true where some token starts with that byte. It lets find skip most
  // positions without comparing a single token.
  std::array<bool, 256> first_byte{};

  void build(std::vector<const AddedToken*> list) {
    // With longer tokens in front, the first hit at a position is the longest one. The stable sort
    // keeps file order among equal lengths, so of two tokens with the same content the earlier one
    // wins.
    std::stable_sort(list.begin(), list.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
    tokens.clear();
    first_byte.fill(false);
    for (const AddedToken* t : list) {
      // An empty pattern has no first byte, and it would match everywhere without moving the scan
      // forward.
      if (t->content.empty()) continue;
      tokens.push_back(t);
      first_byte[static_cast<unsigned char>(t->content[0])] = true;
    }
  }
  bool empty() const { return tokens.empty(); }

  struct AddedTokenMatch {
    const AddedToken* token;
    std::size_t start;
    std::size_t end;
  };

  // The next match at or after `from`, found the way a leftmost-longest automaton scans.
  std::optional<AddedTokenMatch> find(std::string_view text, std::size_t from) const {
    for (std::size_t i = from; i < text.size(); ++i) {
      if (!first_byte[static_cast<unsigned char>(text[i])]) continue;
      for (const AddedToken* t : tokens) {
        // compare clips at the end of the text, so a token longer than the remaining text simply
        // compares unequal. With "ab" and "abc" as tokens, "xabcd" yields "abc" at [1, 4).
        if (text.compare(i, t->content.size(), t->content) == 0) return AddedTokenMatch{t, i, i + t->content.size()};
      }
    }
    return std::nullopt;
  }
};

// Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte and decodes from there.
// Returns 0 for empty text or text of continuation bytes only, which is_alphanumeric treats as a
// word border.
char32_t last_char(std::string_view text) {
  std::size_t pos = text.size();
  while (pos > 0 && (static_cast<unsigned char>(text[pos - 1]) & 0xC0) == 0x80) --pos;
  if (pos == 0) return 0;
  --pos;
  return utils::next_code_point(text, pos);
}

// A piece of the input after the added-token split: either an added token or text to normalise.
struct InputSegment {
  // Null marks ordinary text. The range is a half-open byte range in the string that was split,
  // which is the input on the first pass and the normalised text on the second.
  const AddedToken* token = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Splits `text` at the matches of `matcher`, with the single-word, lstrip and rstrip rules of
// each token.
std::vector<InputSegment> split_on_added_tokens(std::string_view text, const AddedTokenMatcher& matcher) {
  std::vector<InputSegment> pieces;
  // start_offset is the end of the last emitted piece, while `from` is where the next search
  // begins. They drift apart when a match is rejected: the search moves on but the rejected text
  // stays part of the pending text piece.
  std::size_t start_offset = 0;
  std::size_t from = 0;
  while (auto m = matcher.find(text, from)) {
    // Must advance before the checks below, because a rejected match continues the loop and would
    // otherwise be found again forever.
    from = m->end;
    std::size_t start = m->start;
    std::size_t stop = m->end;
    const AddedToken& t = *m->token;
    if (t.single_word) {
      // A single-word token "cat" is rejected in "concat" because "n" stands before it, and
      // accepted in "(cat)" because neither neighbour is alphanumeric. The start and end of the
      // text count as borders.
      bool start_space = start == 0 || !is_alphanumeric(last_char(text.substr(0, start)));
      std::size_t p = stop;
      bool stop_space = stop == text.size() || !is_alphanumeric(utils::next_code_point(text, p));
      if (!start_space || !stop_space) continue;
    }
    if (t.lstrip) {
      std::size_t s = start;
      // The walk left ends at start_offset, so white space already taken by the previous token's
      // rstrip is not claimed twice.
      while (s > start_offset) {
        std::size_t prev = s - 1;
        while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
        // Decoding advances its position argument, so a copy is used and s keeps the start of the
        // character.
        std::size_t q = prev;
        if (!utils::is_unicode_whitespace(utils::next_code_point(text, q))) break;
        s = prev;
      }
      start = s;
    }
    if (t.rstrip) {
      while (stop < text.size()) {
        std::size_t q = stop;
        if (!utils::is_unicode_whitespace(utils::next_code_point(text, q))) break;
        stop = q;
      }
      // Resumes the search after the swallowed white space, so a token that itself begins with
      // white space cannot match inside this one and make the pieces overlap.
      from = std::max(from, stop);
    }
    // For "a [M] b" with both lstrip and rstrip on "[M]", start is 1 and stop is 6, giving the
    // pieces "a" at [0, 1), the token at [1, 6) and "b" at [6, 7). No text piece is emitted when
    // nothing lies between two tokens.
    if (start_offset < start) pieces.push_back({nullptr, start_offset, start});
    pieces.push_back({&t, start, stop});
    start_offset = stop;
  }
  if (start_offset < text.size()) pieces.push_back({nullptr, start_offset, text.size()});
  return pieces;
}

// One slot of the post-processor template: either the place where the encoded text goes, with
// `ids` left empty, or a special token, which may expand to several ids.
struct TemplatePiece {
  bool is_sequence = false;
  std::vector<std::uint32_t> ids;  // the special token's ids
  std::uint32_t type_id = 0;
};

// Floating-point numbers are refused even when whole, so 3.0 is an error. The signed branch tests
// the value before the conversion, since a negative number would turn into a huge size.
Result<std::size_t> get_size(const json& j, const char* what) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
    return Errf("`{}` must be a non-negative integer", what);
  return j.get<std::size_t>();
}

// Far above any real vocabulary; keeps a damaged file from sizing the id table at billions.
constexpr std::size_t kMaxTokenId = (1u << 24) - 1;

// A value of another type, null included, counts as absent and yields the fallback instead of an
// error.
bool get_bool(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The two families the reader reproduces. A file mixing components of both is refused, since no
// reference encodings vouch for such a mix.
enum class Family { Unknown, Bert, SentencePiece };

struct PreTokenizerStep {
  bool whitespace_split = false;  // else Metaspace
  detail::MetaspaceSettings metaspace;
};

// Shared by the pre-tokeniser and the decoder. A prepend_scheme, when present and not null,
// overrides add_prefix_space; a scheme other than "always" or "never" is refused rather than
// approximated.
Result<detail::MetaspaceSettings> parse_metaspace(const json& j) {
  detail::MetaspaceSettings m;
  if (auto r = j.find("replacement"); r != j.end()) {
    if (!r->is_string()) return Err("Metaspace: `replacement` must be a string");
    const std::string text = r->get<std::string>();
    std::size_t pos = 0;
    // The comma expression decodes one code point and then checks that it used up the whole
    // string. A three-byte "▁" leaves pos at 3 of 3 and passes; "ab" leaves it at 1 of 2 and is
    // refused.
    if (text.empty() || (m.replacement = utils::next_code_point(text, pos), pos != text.size()))
      return Err("Metaspace: `replacement` must be one character");
  }
  m.prepend = get_bool(j, "add_prefix_space", true);
  if (auto scheme = j.find("prepend_scheme"); scheme != j.end() && !scheme->is_null()) {
    const std::string value = scheme->is_string() ? scheme->get<std::string>() : scheme->dump();
    if (value == "always") {
      m.prepend = true;
    } else if (value == "never") {
      m.prepend = false;
    } else {
      return Errf("Metaspace: unsupported prepend_scheme `{}`", value);
    }
  }
  m.split = get_bool(j, "split", true);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
  Family family = Family::Unknown;
  // At most one of this and charsmap is set, because the JSON names a single normaliser type and
  // each type fills its own member.
  std::optional<NormalizerSettings> normalizer;
  std::optional<detail::PrecompiledCharsmap> charsmap;  // the Precompiled normaliser
  bool bert_pre_tokenizer = false;
  std::vector<PreTokenizerStep> pre_steps;  // WhitespaceSplit / Metaspace, in order
  std::optional<detail::UnigramModel> unigram;

  std::string decoder_type;  // empty: no decoder, tokens are joined with spaces
  std::optional<detail::MetaspaceSettings> metaspace_decoder;
  std::unordered_set<std::uint32_t> special_ids;  // added tokens marked special

  Vocab vocab;         // every model token
  Vocab continuation;  // tokens that start with the continuation prefix, without it
  // The longest entries of the two tables, in bytes. They cap the first probe in tokenize_word, so
  // a long word does not try prefixes that no entry could match.
  std::size_t max_token_bytes = 0;
  std::size_t max_continuation_bytes = 0;
  // Indexed by id. Ids that no token claims hold an empty string, which Tokenizer::id_to_token
  // reports as absent.
  std::vector<std::string> id_to_token;
  std::uint32_t unk_id = 0;
  // Needed beside unk_id because 0 is a valid id and cannot stand for "none".
  bool has_unk = false;
  std::string unk_token;
  std::size_t max_input_chars_per_word = 100;

  // Must not grow after the matchers are built, as they point into it. Moving a Tokenizer keeps
  // those pointers valid, since the Impl stays at its heap address.
  std::vector<AddedToken> added;
  AddedTokenMatcher raw_matcher;         // tokens matched on the input text
  AddedTokenMatcher normalized_matcher;  // tokens matched on the normalised text

  bool has_template = false;
  std::vector<TemplatePiece> single_template;

  std::optional<TruncationSettings> truncation;
  std::optional<PaddingSettings> padding;

  // The number of ids the template adds around the text: a template of one special token, the
  // sequence and another special token, with one id each, gives 2. encode reserves this room when
  // truncating.
  std::size_t added_special_count() const {
    std::size_t n = 0;
    for (const auto& p : single_template)
      if (!p.is_sequence) n += p.ids.size();
    return n;
  }

  // Records the family a component belongs to; a component of the other family is refused.
  Status join_family(Family f, const char* component, std::string_view type) {
    if (family != Family::Unknown && family != f) return Errf("unsupported {} `{}`", component, type);
    family = f;
    return {};
  }
  void normalize(std::string_view text, std::size_t begin, std::size_t end, std::vector<NormChar>& out) const {
    if (charsmap)
      charsmap->normalize(text, begin, end, out);
    else
      normalize_range(text, begin, end, normalizer, out);
  }
  bool has_normalizer() const { return normalizer.has_value() || charsmap.has_value(); }

  Status parse(const json& root);
  Status parse_pre_tokenizer(const json& j);
  Status parse_unigram(const json& model);
  Status tokenize_words(const std::vector<NormChar>& chars, std::size_t first, std::size_t last, Encoding& enc,
                        std::string& scratch, std::vector<std::uint32_t>& byte_to_char) const;
  bool tokenize_word(const std::vector<NormChar>& chars, std::size_t first, std::size_t last, Encoding& enc,
                     std::string& scratch, std::vector<std::uint32_t>& byte_to_char) const;
  bool tokenize_normalized(const std::vector<NormChar>& chars, std::size_t first, std::size_t last, Encoding& enc,
                           std::string& scratch, std::vector<std::uint32_t>& byte_to_char) const;
  Result<Encoding> encode(std::string_view text, const EncodeOptions& options) const;
};

// The order of the sections matters: the family chosen by the normaliser and pre-tokeniser decides
// which model is accepted, and added tokens need both the normaliser and the model's id table. On
// failure the Impl is left half filled, so the caller must discard it.
Status Tokenizer::Impl::parse(const json& root) {
  if (!root.is_object()) return Err("tokenizer file is not a JSON object");

  // Normaliser.
  if (auto it = root.find("normalizer"); it != root.end() && !it->is_null()) {
    // value() throws when the member is not a JSON object or `type` is not a string.
    // from_json_text turns that into an error result, so no check is made here or in the similar
    // reads below.
    std::string type = it->value("type", "");
    if (type == "BertNormalizer") {
      PAPYREL_CHECK(join_family(Family::Bert, "normalizer", type));
      NormalizerSettings s;
      s.clean_text = get_bool(*it, "clean_text", true);
      s.handle_chinese_chars = get_bool(*it, "handle_chinese_chars", true);
      s.lowercase = get_bool(*it, "lowercase", true);
      auto strip = it->find("strip_accents");
      // A missing or null strip_accents follows lowercase: a cased model keeps its accents unless
      // told otherwise.
      s.strip_accents = (strip != it->end() && strip->is_boolean()) ? strip->get<bool>() : s.lowercase;
      normalizer = s;
    } else if (type == "Precompiled") {
      PAPYREL_CHECK(join_family(Family::SentencePiece, "normalizer", type));
      auto map = it->find("precompiled_charsmap");
      std::string base64 = map != it->end() && map->is_string() ? map->get<std::string>() : std::string();
      PAPYREL_TRY(auto parsed, detail::PrecompiledCharsmap::from_base64(base64));
      charsmap = std::move(parsed);
    } else {
      return Errf("unsupported normalizer `{}`", type);
    }
  }

  // Pre-tokeniser.
  if (auto it = root.find("pre_tokenizer"); it != root.end() && !it->is_null()) {
    PAPYREL_CHECK(parse_pre_tokenizer(*it));
  }

  // Model.
  auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return Err("missing field `model`");
  // Older files name no model type; a vocabulary given as [piece, score] pairs is a Unigram one.
  auto vocab_field = model->find("vocab");
  const bool is_unigram = model->contains("type") ? (*model)["type"] == "Unigram"
                                                  : vocab_field != model->end() && vocab_field->is_array();
  // A Unigram model after a BERT component falls into the other branch on purpose and is refused
  // there, by its type name or because its vocabulary is not an object.
  if (auto type = model->find("type"); is_unigram && family != Family::Bert) {
    PAPYREL_CHECK(join_family(Family::SentencePiece, "model", "Unigram"));
    PAPYREL_CHECK(parse_unigram(*model));
  } else {
    if (family == Family::SentencePiece || (type != model->end() && *type != "WordPiece")) {
      if (type == model->end()) return Errf("unsupported model `{}`", is_unigram ? "Unigram" : "WordPiece");
      return Errf("unsupported model `{}`", type->is_string() ? type->get<std::string>() : type->dump());
    }
    // Set directly, without join_family, because the check above has already ruled out the other
    // family.
    family = Family::Bert;
    auto vocab_json = model->find("vocab");
    if (vocab_json == model->end() || !vocab_json->is_object()) return Err("model: missing field `vocab`");
    std::string prefix = model->value("continuing_subword_prefix", std::string("##"));
    unk_token = model->value("unk_token", std::string("[UNK]"));
    if (auto m = model->find("max_input_chars_per_word"); m != model->end()) {
      PAPYREL_TRY(max_input_chars_per_word, get_size(*m, "max_input_chars_per_word"));
    }
    vocab.reserve(vocab_json->size());
    for (auto it = vocab_json->begin(); it != vocab_json->end(); ++it) {
      // WordPiece ids are explicit values and can come in any order, so each is range-checked
      // before it may size id_to_token.
      PAPYREL_TRY(std::size_t id, get_size(it.value(), "vocab id"));
      if (id > kMaxTokenId) return Errf("vocab id {} out of range", id);
      const std::string& token = it.key();
      vocab[token] = static_cast<std::uint32_t>(id);
      max_token_bytes = std::max(max_token_bytes, token.size());
      // "##ing" is stored as "ing" in continuation and also under its full name in vocab. A token
      // equal to the bare prefix is not a continuation, as nothing would remain after cutting it.
      if (!prefix.empty() && token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0) {
        continuation[token.substr(prefix.size())] = static_cast<std::uint32_t>(id);
        max_continuation_bytes = std::max(max_continuation_bytes, token.size() - prefix.size());
      }
      if (id >= id_to_token.size()) id_to_token.resize(id + 1);
      id_to_token[id] = token;
    }
    // With no prefix there is nothing to tell the two kinds of piece apart, so both positions of a
    // word search the same entries.
    if (prefix.empty()) {
      continuation = vocab;
      max_continuation_bytes = max_token_bytes;
    }
    if (auto it = vocab.find(unk_token); it != vocab.end()) {
      unk_id = it->second;
      has_unk = true;
    }
  }

  // Added tokens.
  if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Err("`added_tokens` must be an array");
    for (const auto& a : *it) {
      if (!a.is_object() || !a.contains("content") || !a["content"].is_string() || !a.contains("id"))
        return Err("added token without `id` or `content`");
      AddedToken t;
      PAPYREL_TRY(std::size_t id, get_size(a["id"], "added token id"));
      if (id > kMaxTokenId) return Errf("added token id {} out of range", id);
      t.id = static_cast<std::uint32_t>(id);
      t.content = a["content"].get<std::string>();
      t.single_word = get_bool(a, "single_word", false);
      t.lstrip = get_bool(a, "lstrip", false);
      t.rstrip = get_bool(a, "rstrip", false);
      t.special = get_bool(a, "special", false);
      // Special tokens default to matching on the raw input, so lower-casing cannot hide them;
      // other added tokens default to the normalised text.
      t.normalized = get_bool(a, "normalized", !t.special);
      if (t.id >= id_to_token.size()) id_to_token.resize(t.id + 1);
      // An id the model already names keeps the model's string; the added token only fills an
      // empty slot.
      if (id_to_token[t.id].empty()) id_to_token[t.id] = t.content;
      if (t.special) special_ids.insert(t.id);
      added.push_back(std::move(t));
    }
  }
  std::vector<const AddedToken*> raw, normed;
  std::vector<NormChar> scratch;
  // Pointers are taken only now that `added` is complete, because a push_back could reallocate the
  // vector and leave them dangling.
  for (auto& t : added) {
    if (t.normalized && has_normalizer()) {
      // A normalised token is matched against normalised text, so its pattern is normalised too.
      normalize(t.content, 0, t.content.size(), scratch);
      std::string pattern;
      for (const auto& n : scratch) utils::append_utf8(pattern, n.c);
      // Under a lower-casing normaliser "[New]" is searched for as "[new]". id_to_token was filled
      // earlier and keeps the original spelling. A pattern that normalises to nothing is dropped
      // by build.
      t.content = std::move(pattern);
      normed.push_back(&t);
    } else {
      // Without a normaliser the two kinds of text are identical, so normalised tokens are matched
      // on the raw input as well.
      raw.push_back(&t);
    }
  }
  raw_matcher.build(raw);
  normalized_matcher.build(normed);

  // Post-processor.
  if (auto it = root.find("post_processor"); it != root.end() && !it->is_null()) {
    std::string type = it->value("type", "");
    if (type != "TemplateProcessing") return Errf("unsupported post_processor `{}`", type);
    auto single = it->find("single");
    auto specials = it->find("special_tokens");
    if (single == it->end() || !single->is_array()) return Err("TemplateProcessing: missing field `single`");
    for (const auto& piece : *single) {
      TemplatePiece tp;
      if (piece.contains("Sequence")) {
        const auto& seq = piece["Sequence"];
        if (seq.value("id", std::string("A")) != "A")
          return Err("TemplateProcessing: the single template may only hold sequence A");
        tp.is_sequence = true;
        if (seq.contains("type_id")) {
          PAPYREL_TRY(tp.type_id, get_size(seq["type_id"], "type_id"));
        }
      } else if (piece.contains("SpecialToken")) {
        const auto& sp = piece["SpecialToken"];
        std::string id = sp.value("id", "");
        if (specials == it->end() || !specials->contains(id))
          return Errf("TemplateProcessing: missing special token `{}`", id);
        const auto& def = (*specials)[id];
        if (!def.contains("ids") || !def["ids"].is_array())
          return Errf("TemplateProcessing: special token `{}` without ids", id);
        // The ids come from the special_tokens table and not from the vocabulary; a token listed
        // with several ids contributes them all, in order.
        for (const auto& v : def["ids"]) {
          PAPYREL_TRY(std::size_t value, get_size(v, "special token id"));
          if (value > kMaxTokenId) return Errf("special token id {} out of range", value);
          tp.ids.push_back(static_cast<std::uint32_t>(value));
        }
        if (sp.contains("type_id")) {
          PAPYREL_TRY(tp.type_id, get_size(sp["type_id"], "type_id"));
        }
      } else {
        return Errf("TemplateProcessing: unknown piece {}", piece.dump());
      }
      single_template.push_back(std::move(tp));
    }
    has_template = true;
  }

  // Decoder: only read by decode(); an unknown type fails there, not here, so that files read
  // only for encoding keep loading.
  if (auto it = root.find("decoder"); it != root.end() && !it->is_null()) {
    decoder_type = it->value("type", "");
    if (decoder_type == "Metaspace") {
      PAPYREL_TRY(auto settings, parse_metaspace(*it));
      metaspace_decoder = settings;
    }
  }

  // Truncation and padding.
  if (auto it = root.find("truncation"); it != root.end() && !it->is_null()) {
    TruncationSettings t;
    if (it->contains("max_length")) {
      PAPYREL_TRY(t.max_length, get_size((*it)["max_length"], "max_length"));
    }
    std::string strategy = it->value("strategy", std::string("LongestFirst"));
    if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond")
      return Errf("unsupported truncation strategy `{}`", strategy);
    // With a single input LongestFirst and OnlyFirst cut the same sequence, so only OnlySecond
    // needs remembering; encode reports it as an error.
    t.only_second = strategy == "OnlySecond";
    t.left = it->value("direction", std::string("Right")) == "Left";
    truncation = t;
  }
  if (auto it = root.find("padding"); it != root.end() && !it->is_null()) {
    PaddingSettings p;
    auto strategy = it->find("strategy");
    // Fixed sets a length. An absent strategy or BatchLongest leaves fixed_length empty, and
    // encode then starts from the sequence's own length.
    if (strategy != it->end() && strategy->is_object() && strategy->contains("Fixed")) {
      PAPYREL_TRY(std::size_t fixed, get_size((*strategy)["Fixed"], "Fixed"));
      p.fixed_length = fixed;
    } else if (strategy != it->end() && !(strategy->is_string() && *strategy == "BatchLongest")) {
      return Errf("unsupported padding strategy {}", strategy->dump());
    }
    if (auto m = it->find("pad_to_multiple_of"); m != it->end() && !m->is_null()) {
      PAPYREL_TRY(std::size_t multiple, get_size(*m, "pad_to_multiple_of"));
      p.pad_to_multiple_of = multiple;
    }
    p.left = it->value("direction", std::string("Right")) == "Left";
    if (it->contains("pad_id")) {
      PAPYREL_TRY(p.pad_id, get_size((*it)["pad_id"], "pad_id"));
    }
    if (it->contains("pad_type_id")) {
      PAPYREL_TRY(p.pad_type_id, get_size((*it)["pad_type_id"], "pad_type_id"));
    }
    padding = p;
  }
  return {};
}

Status Tokenizer::Impl::parse_pre_tokenizer(const json& j) {
  std::string type = j.value("type", "");
  if (type == "BertPreTokenizer") {
    PAPYREL_CHECK(join_family(Family::Bert, "pre_tokenizer", type));
    bert_pre_tokenizer = true;
    return {};
  }
  if (type != "WhitespaceSplit" && type != "Metaspace" && type != "Sequence")
    return Errf("unsupported pre_tokenizer `{}`", type);
  PAPYREL_CHECK(join_family(Family::SentencePiece, "pre_tokenizer", type));
  // A lone step and a Sequence are brought to the same list form. The pointers refer into j and
  // are used only during this call.
  std::vector<const json*> steps;
  if (type == "Sequence") {
    auto list = j.find("pretokenizers");
    if (list == j.end() || !list->is_array()) return Err("Sequence: missing field `pretokenizers`");
    for (const auto& step : *list) steps.push_back(&step);
  } else {
    steps.push_back(&j);
  }
  for (const json* step : steps) {
    std::string step_type = step->is_object() ? step->value("type", "") : "";
    PreTokenizerStep p;
    if (step_type == "WhitespaceSplit") {
      p.whitespace_split = true;
    } else if (step_type == "Metaspace") {
      PAPYREL_TRY(p.metaspace, parse_metaspace(*step));
    } else {
      // Also refuses a nested Sequence or a BertPreTokenizer inside a Sequence, since only the two
      // step types above are handled.
      return Errf("unsupported pre_tokenizer `{}`", step_type);
    }
    pre_steps.push_back(p);
  }
  return {};
}

Status Tokenizer::Impl::parse_unigram(const json& model) {
  auto vocab_json = model.find("vocab");
  if (vocab_json == model.end() || !vocab_json->is_array()) return Err("model: missing field `vocab`");
  if (get_bool(model, "byte_fallback", false)) return Err("unsupported Unigram option `byte_fallback`");
  if (vocab_json->size() > kMaxTokenId) return Err("Unigram: vocabulary too large");
  detail::UnigramModel m;
  vocab.reserve(vocab_json->size());
  id_to_token.reserve(vocab_json->size());
  m.scores.reserve(vocab_json->size());
  for (const auto& entry : *vocab_json) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return Err("Unigram: each vocabulary entry must be [piece, score]");
    // A Unigram id is the entry's position in the array. This relies on id_to_token being empty on
    // entry, so added tokens must be parsed later.
    const auto id = static_cast<std::uint32_t>(id_to_token.size());
    std::string piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    // The first entry seeds the minimum, so the member's initial value never takes part in the
    // comparison.
    m.min_score = id == 0 ? score : std::min(m.min_score, score);
    m.max_piece_bytes = std::max(m.max_piece_bytes, piece.size());
    // Grows together with id_to_token, even for a repeated piece, so scores[id] and
    // id_to_token[id] always describe the same entry.
    m.scores.push_back(score);
    vocab.emplace(piece, id);  // a repeated piece keeps its first id
    id_to_token.push_back(std::move(piece));
  }
  if (auto unk = model.find("unk_id"); unk != model.end() && !unk->is_null()) {
    PAPYREL_TRY(std::size_t id, get_size(*unk, "unk_id"));
    if (id >= m.scores.size()) return Errf("Unigram: unk_id {} out of range", id);
    m.unk_id = static_cast<std::uint32_t>(id);
  }
  unigram = std::move(m);
  return {};
}

// Pre-tokenisation steps, then the model, over chars[first, last).
Status Tokenizer::Impl::tokenize_words(const std::vector<NormChar>& chars, std::size_t first, std::size_t last,
                                       Encoding& enc, std::string& scratch,
                                       std::vector<std::uint32_t>& byte_to_char) const {
  // Starts as one word holding the whole range and is refined by each step. The words are copies,
  // but their characters keep the byte ranges of the input.
  std::vector<std::vector<NormChar>> words;
  words.emplace_back(chars.begin() + static_cast<std::ptrdiff_t>(first),
                     chars.begin() + static_cast<std::ptrdiff_t>(last));
  // Each step sees only the output of the one before: with WhitespaceSplit followed by Metaspace,
  // the latter handles every word separately. With no steps the model gets the range as one word.
  for (const PreTokenizerStep& step : pre_steps) {
    std::vector<std::vector<NormChar>> next;
    for (auto& word : words) {
      auto parts = step.whitespace_split ? detail::whitespace_split(word)
                                         : detail::metaspace_split(std::move(word), step.metaspace);
      for (auto& part : parts) next.push_back(std::move(part));
    }
    words = std::move(next);
  }
  for (const auto& word : words) {
    if (unigram) {
      PAPYREL_CHECK(unigram->tokenize(vocab, word, enc));
    } else if (!word.empty() && !tokenize_word(word, 0, word.size(), enc, scratch, byte_to_char)) {
      return Errf("WordPiece error: Missing {} token from the vocabulary", unk_token);
    }
  }
  return {};
}

// WordPiece over one word chars[first, last): longest match first, the continuation vocabulary
// after the first piece; a word with a piece outside the vocabulary, or longer than the
// max-characters rule allows, becomes one unknown token.
bool Tokenizer::Impl::tokenize_word(const std::vector<NormChar>& chars, std::size_t first, std::size_t last,
                                    Encoding& enc, std::string& word, std::vector<std::uint32_t>& byte_to_char) const {
  word.clear();
  byte_to_char.clear();
  for (std::size_t i = first; i < last; ++i) {
    std::size_t before = word.size();
    utils::append_utf8(word, chars[i].c);
    // One entry per byte, holding the index of its character. For "aé" at index 0 the map is 0, 1,
    // 1, followed by the end entry 2 pushed below.
    byte_to_char.insert(byte_to_char.end(), word.size() - before, static_cast<std::uint32_t>(i));
  }
  // The extra entry lets a piece that ends at word.size() look up its end like any other.
  byte_to_char.push_back(static_cast<std::uint32_t>(last));

  auto push = [&](std::uint32_t id, std::size_t char_first, std::size_t char_last) {
    enc.ids.push_back(id);
    // char_last is exclusive and must be greater than char_first. The range runs from the first
    // character's begin to the last one's end, so characters dropped in between by the normaliser
    // are covered too.
    enc.offsets.emplace_back(chars[char_first].begin, chars[char_last - 1].end);
  };
  // Fails only when the vocabulary lacks the unknown token; the false result travels up and
  // becomes the "Missing token" error.
  auto unknown = [&] {
    if (!has_unk) return false;
    push(unk_id, first, last);
    return true;
  };
  // Counts characters, not bytes: with the default of 100 a word of 100 characters is still split
  // and one of 101 becomes unknown. It comes before any push, so nothing needs undoing.
  if (last - first > max_input_chars_per_word) return unknown();

  const std::size_t mark = enc.ids.size();
  std::size_t start = 0;
  while (start < word.size()) {
    const bool is_first = start == 0;
    const Vocab& table = is_first ? vocab : continuation;
    // Starts at the longest entry that could fit, then backs off to a character boundary. With
    // "play" and "##ing" in the vocabulary, "playing" first yields "play" from vocab, then "ing"
    // from continuation.
    std::size_t end = std::min(word.size(), start + (is_first ? max_token_bytes : max_continuation_bytes));
    while (end > start && end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    bool found = false;
    while (end > start) {
      auto it = table.find(std::string_view(word).substr(start, end - start));
      if (it != table.end()) {
        push(it->second, byte_to_char[start], byte_to_char[end]);
        found = true;
        break;
      }
      // Shortens by a whole character: after the one-byte step the loop below leaves `end` on a
      // lead byte, so no probe cuts a UTF-8 sequence and byte_to_char[end] stays exact.
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      // Takes back the pieces this word has already pushed, so that it yields one unknown token
      // and not a partial split. Earlier words end before `mark` and are untouched.
      enc.ids.resize(mark);
      enc.offsets.resize(mark);
      return unknown();
    }
    start = end;
  }
  return true;
}

bool Tokenizer::Impl::tokenize_normalized(const std::vector<NormChar>& chars, std::size_t first, std::size_t last,
                                          Encoding& enc, std::string& scratch,
                                          std::vector<std::uint32_t>& byte_to_char) const {
  // Without a pre-tokeniser the whole range is one word. An empty range succeeds with no tokens
  // instead of becoming an unknown one.
  if (!bert_pre_tokenizer) return last == first || tokenize_word(chars, first, last, enc, scratch, byte_to_char);
  // BertPreTokenizer: white space separates words and is dropped; each punctuation character is a
  // word of its own.
  std::size_t word_start = first;
  for (std::size_t i = first; i < last; ++i) {
    char32_t c = chars[i].c;
    const bool space = c == ' ' || (c >= 0x80 ? u_isUWhiteSpace(static_cast<UChar32>(c)) : (c >= 0x09 && c <= 0x0D));
    const bool punct = !space && is_bert_punctuation(c);
    if (space || punct) {
      // Flushes the word before the separator; the length test skips the empty word between two
      // neighbouring separators. "don't" thus gives "don", "'" and "t".
      if (i > word_start && !tokenize_word(chars, word_start, i, enc, scratch, byte_to_char)) return false;
      if (punct && !tokenize_word(chars, i, i + 1, enc, scratch, byte_to_char)) return false;
      word_start = i + 1;
    }
  }
  return last == word_start || tokenize_word(chars, word_start, last, enc, scratch, byte_to_char);
}

Result<Encoding> Tokenizer::Impl::encode(std::string_view text, const EncodeOptions& options) const {
  // NormChar stores 32-bit byte offsets, so longer text would wrap them.
  if (text.size() > UINT32_MAX) return Err("input text is too long");
  Encoding enc;
  std::vector<NormChar> chars;
  // This buffer and the next are cleared and refilled by each tokenize_word call; keeping them
  // here saves an allocation per word.
  std::string scratch;
  std::vector<std::uint32_t> byte_to_char;

  auto tokenize = [&](std::size_t first, std::size_t last) -> Status {
    if (unigram || !pre_steps.empty()) return tokenize_words(chars, first, last, enc, scratch, byte_to_char);
    if (!tokenize_normalized(chars, first, last, enc, scratch, byte_to_char))
      return Errf("WordPiece error: Missing {} token from the vocabulary", unk_token);
    return {};
  };
  auto add_token = [&](const AddedToken& t, std::size_t b, std::size_t e) {
    enc.ids.push_back(t.id);
    enc.offsets.emplace_back(b, e);
  };

  const std::vector<InputSegment> pieces =
      raw_matcher.empty() ? std::vector<InputSegment>{{nullptr, 0, text.size()}}
                          : split_on_added_tokens(text, raw_matcher);
  for (const InputSegment& piece : pieces) {
    if (piece.token != nullptr) {
      add_token(*piece.token, piece.start, piece.end);
      continue;
    }
    // The whole text is passed with a range, not a substring, so the byte ranges refer to the full
    // input and need no correction later.
    normalize(text, piece.start, piece.end, chars);
    if (normalized_matcher.empty()) {
      PAPYREL_CHECK(tokenize(0, chars.size()));
      continue;
    }
    // Tokens matched on the normalised text split it further.
    std::string normalized;
    // Maps each byte of the normalised string back to its index in chars. The final entry covers a
    // segment that ends at the end of the string.
    std::vector<std::uint32_t> char_at;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::size_t before = normalized.size();
      utils::append_utf8(normalized, chars[i].c);
      char_at.insert(char_at.end(), normalized.size() - before, static_cast<std::uint32_t>(i));
    }
    char_at.push_back(static_cast<std::uint32_t>(chars.size()));
    for (const InputSegment& sub : split_on_added_tokens(normalized, normalized_matcher)) {
      std::size_t cf = char_at[sub.start];
      std::size_t cl = char_at[sub.end];
      if (sub.token != nullptr) {
        // The match was found in normalised text, but its offsets are taken from the characters it
        // covers and therefore point into the input.
        if (cl > cf) add_token(*sub.token, chars[cf].begin, chars[cl - 1].end);
      } else {
        PAPYREL_CHECK(tokenize(cf, cl));
      }
    }
  }

  // Used for the text's type ids even when the caller asks for no special tokens. Stays 0 without
  // a template.
  std::uint32_t sequence_type = 0;
  for (const auto& p : single_template)
    if (p.is_sequence) sequence_type = p.type_id;

  // Truncation, leaving room for the special tokens the template adds.
  if (options.truncate && truncation) {
    // There is only ever one sequence here, so this strategy fails even when the text would fit.
    if (truncation->only_second) return Err("Truncation error: Second sequence not provided");
    std::size_t room = truncation->max_length;
    // A max_length of 512 with two special ids leaves 510 for the text. When the special ids alone
    // fill the limit the room is 0, because the unsigned subtraction would wrap; the template
    // still adds them in full.
    if (options.add_special_tokens && has_template) room = room > added_special_count() ? room - added_special_count() : 0;
    if (enc.ids.size() > room) {
      std::size_t cut = enc.ids.size() - room;
      if (truncation->left) {
        enc.ids.erase(enc.ids.begin(), enc.ids.begin() + static_cast<std::ptrdiff_t>(cut));
        enc.offsets.erase(enc.offsets.begin(), enc.offsets.begin() + static_cast<std::ptrdiff_t>(cut));
      } else {
        enc.ids.resize(room);
        enc.offsets.resize(room);
      }
    }
  }

  // Template: the sequence with the special tokens around it.
  Encoding out;
  auto append_sequence = [&] {
    out.ids.insert(out.ids.end(), enc.ids.begin(), enc.ids.end());
    out.offsets.insert(out.offsets.end(), enc.offsets.begin(), enc.offsets.end());
    out.type_ids.insert(out.type_ids.end(), enc.ids.size(), sequence_type);
    out.special_tokens_mask.insert(out.special_tokens_mask.end(), enc.ids.size(), 0);
  };
  if (options.add_special_tokens && has_template) {
    for (const auto& p : single_template) {
      if (p.is_sequence) {
        append_sequence();
        continue;
      }
      for (std::uint32_t id : p.ids) {
        out.ids.push_back(id);
        // Special tokens come from the template and not from the input, so they get the empty
        // range (0, 0).
        out.offsets.emplace_back(0, 0);
        out.type_ids.push_back(p.type_id);
        out.special_tokens_mask.push_back(1);
      }
    }
  } else {
    append_sequence();
  }
  out.attention_mask.assign(out.ids.size(), 1);

  if (options.pad && padding) {
    // Padding only lengthens: a sequence already longer than the fixed length is left alone, as
    // cutting is the job of truncation.
    std::size_t target = padding->fixed_length.value_or(out.ids.size());
    // A target of 10 with a multiple of 8 leaves remainder 2 and grows by 6 to 16; a target of 16
    // stays. A multiple of 0 is ignored, which also avoids a division by zero.
    if (padding->pad_to_multiple_of && *padding->pad_to_multiple_of > 0 && target % *padding->pad_to_multiple_of != 0)
      target += *padding->pad_to_multiple_of - target % *padding->pad_to_multiple_of;
    if (out.ids.size() < target) {
      std::size_t extra = target - out.ids.size();
      // All five arrays must grow by the same amount on the same side, since index i describes one
      // token across them.
      auto grow = [&](auto& v, auto value) {
        if (padding->left)
          v.insert(v.begin(), extra, value);
        else
          v.insert(v.end(), extra, value);
      };
      grow(out.ids, padding->pad_id);
      grow(out.type_ids, padding->pad_type_id);
      grow(out.offsets, std::pair<std::size_t, std::size_t>{0, 0});
      // Padding is flagged as special and, just below, masked out of attention.
      grow(out.special_tokens_mask, std::uint8_t{1});
      grow(out.attention_mask, std::uint8_t{0});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is complete, because unique_ptr needs the full type to
// destroy it. A moved-from Tokenizer holds no Impl, so it may only be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  PAPYREL_TRY(json root, utils::parse_json_bounded(text));
  auto impl = std::make_unique<Impl>();
  try {
    PAPYREL_CHECK(impl->parse(root));
  } catch (const std::exception& e) {
    return Err(e.what());  // a member of an unexpected JSON type
  }
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = utils::read_file(path);
  // Only a read failure names the path; errors from parsing come back as from_json_text words
  // them.
  if (!text) return Errf("{}: {}", path.string(), text.error());
  return from_json_text(*text);
}

Result<Encoding> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  return impl_->encode(text, options);
}

Result<std::string> Tokenizer::decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // Goes by the `special` flag of the added tokens, so a template id without that flag is still
    // written out.
    if (skip_special_tokens && impl_->special_ids.contains(id)) continue;
    // An id that names no token is skipped silently, so the output can hold fewer tokens than ids.
    if (auto token = id_to_token(id)) tokens.push_back(std::move(*token));
  }
  if (impl_->metaspace_decoder) return detail::metaspace_decode(tokens, *impl_->metaspace_decoder);
  if (!impl_->decoder_type.empty()) return Errf("unsupported decoder `{}`", impl_->decoder_type);
  std::string out;
  // Plain joining leaves continuation prefixes in place: the ids of "play" and "##ing" give "play
  // ##ing".
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are searched first, so they win over a model token with the same text.
  for (const auto& t : impl_->added)
    if (t.content == token) return t.id;
  if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (id < impl_->id_to_token.size() && !impl_->id_to_token[id].empty()) return impl_->id_to_token[id];
  return std::nullopt;
}

std::size_t Tokenizer::vocab_size() const {
  // Not the highest id plus one: gaps in the ids are not counted, and an added token already in
  // the model counts once. Five model tokens and two added ones, one of them shared, give 6.
  std::size_t n = impl_->vocab.size();
  for (const auto& t : impl_->added)
    if (!impl_->vocab.contains(t.content)) ++n;
  return n;
}

const std::optional<TruncationSettings>& Tokenizer::truncation() const { return impl_->truncation; }
const std::optional<PaddingSettings>& Tokenizer::padding() const { return impl_->padding; }

}  // namespace papyrel::embedding
