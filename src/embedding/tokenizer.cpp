#include "embedding/tokenizer.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::embedding {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// Unicode classes, as the BERT pipeline defines them.

bool is_bert_whitespace(char32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  if (c < 0x80) return c == 0x0B || c == 0x0C;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Controls for clean-text: the "other" categories (Cc, Cf, Cn, Co, Cs) except tab, LF and CR.
bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
          (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0;
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_nonspacing_mark(char32_t c) {
  return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c)) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// ---------------------------------------------------------------------------------------------
// Normalised text: each character remembers the byte range of the input character it came from,
// so tokens get offsets into the input.

struct NormChar {
  char32_t c;
  std::uint32_t begin;  // byte range in the encoded input
  std::uint32_t end;
};

struct NormalizerSettings {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};

const icu::Normalizer2* nfd_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

void push_decomposed(std::vector<NormChar>& out, char32_t c, std::uint32_t begin, std::uint32_t end) {
  if (c >= 0xC0) {
    if (const icu::Normalizer2* nfd = nfd_instance()) {
      icu::UnicodeString decomposition;
      if (nfd->getDecomposition(static_cast<UChar32>(c), decomposition)) {
        for (int32_t i = 0; i < decomposition.length();) {
          UChar32 d = decomposition.char32At(i);
          out.push_back({static_cast<char32_t>(d), begin, end});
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
    if (chars[i].c < 0x300 || u_getCombiningClass(static_cast<UChar32>(chars[i].c)) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && chars[j].c >= 0x300 && u_getCombiningClass(static_cast<UChar32>(chars[j].c)) != 0) ++j;
    if (j - i > 1) {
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
  out.clear();
  bool needs_reorder = false;
  for (std::size_t pos = begin; pos < end;) {
    const auto b = static_cast<std::uint32_t>(pos);
    char32_t c = utils::next_code_point(text, pos);
    const auto e = static_cast<std::uint32_t>(pos);
    if (!settings) {
      out.push_back({c, b, e});
      continue;
    }
    if (settings->clean_text) {
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_whitespace(c)) c = ' ';
    }
    const bool spaced = settings->handle_chinese_chars && is_chinese_char(c);
    if (spaced) out.push_back({' ', b, e});
    if (settings->strip_accents && c >= 0x80) {
      std::size_t first = out.size();
      push_decomposed(out, c, b, e);
      if (out.size() - first > 1 || (out.size() > first && out[first].c >= 0x300)) needs_reorder = true;
    } else {
      out.push_back({c, b, e});
    }
    if (spaced) out.push_back({' ', b, e});
  }
  if (!settings) return;
  if (settings->strip_accents) {
    if (needs_reorder) canonical_reorder(out);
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
          lowered.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(i));
          expanded = true;
        }
        lowered.push_back({'i', out[i].begin, out[i].end});
        lowered.push_back({0x307, out[i].begin, out[i].end});
        continue;
      } else {
        out[i].c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
      }
      if (expanded) lowered.push_back(out[i]);
    }
    if (expanded) out = std::move(lowered);
  }
}

// ---------------------------------------------------------------------------------------------
// Vocabulary lookup without building strings.

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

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
  std::array<bool, 256> first_byte{};

  void build(std::vector<const AddedToken*> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
    tokens.clear();
    first_byte.fill(false);
    for (const AddedToken* t : list) {
      if (t->content.empty()) continue;
      tokens.push_back(t);
      first_byte[static_cast<unsigned char>(t->content[0])] = true;
    }
  }
  bool empty() const { return tokens.empty(); }

  struct Match {
    const AddedToken* token;
    std::size_t start;
    std::size_t end;
  };

  // The next match at or after `from`, found the way a leftmost-longest automaton scans.
  std::optional<Match> find(std::string_view text, std::size_t from) const {
    for (std::size_t i = from; i < text.size(); ++i) {
      if (!first_byte[static_cast<unsigned char>(text[i])]) continue;
      for (const AddedToken* t : tokens) {
        if (text.compare(i, t->content.size(), t->content) == 0) return Match{t, i, i + t->content.size()};
      }
    }
    return std::nullopt;
  }
};

char32_t last_char(std::string_view text) {
  std::size_t pos = text.size();
  while (pos > 0 && (static_cast<unsigned char>(text[pos - 1]) & 0xC0) == 0x80) --pos;
  if (pos == 0) return 0;
  --pos;
  return utils::next_code_point(text, pos);
}

// A piece of the input after the added-token split: either an added token or text to normalise.
struct Piece {
  const AddedToken* token = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Splits `text` at the matches of `matcher`, with the single-word, lstrip and rstrip rules of
// each token.
std::vector<Piece> split_on_added_tokens(std::string_view text, const AddedTokenMatcher& matcher) {
  std::vector<Piece> pieces;
  std::size_t start_offset = 0;
  std::size_t from = 0;
  while (auto m = matcher.find(text, from)) {
    from = m->end;
    std::size_t start = m->start;
    std::size_t stop = m->end;
    const AddedToken& t = *m->token;
    if (t.single_word) {
      bool start_space = start == 0 || !is_alphanumeric(last_char(text.substr(0, start)));
      std::size_t p = stop;
      bool stop_space = stop == text.size() || !is_alphanumeric(utils::next_code_point(text, p));
      if (!start_space || !stop_space) continue;
    }
    if (t.lstrip) {
      std::size_t s = start;
      while (s > start_offset) {
        std::size_t prev = s - 1;
        while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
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
      from = std::max(from, stop);
    }
    if (start_offset < start) pieces.push_back({nullptr, start_offset, start});
    pieces.push_back({&t, start, stop});
    start_offset = stop;
  }
  if (start_offset < text.size()) pieces.push_back({nullptr, start_offset, text.size()});
  return pieces;
}

struct TemplatePiece {
  bool is_sequence = false;
  std::vector<std::uint32_t> ids;  // the special token's ids
  std::uint32_t type_id = 0;
};

Result<std::size_t> get_size(const json& j, const char* what) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
    return Errf("`{}` must be a non-negative integer", what);
  return j.get<std::size_t>();
}

// Far above any real vocabulary; keeps a damaged file from sizing the id table at billions.
constexpr std::size_t kMaxTokenId = (1u << 24) - 1;

bool get_bool(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
  std::optional<NormalizerSettings> normalizer;
  bool bert_pre_tokenizer = false;

  Vocab vocab;         // every model token
  Vocab continuation;  // tokens that start with the continuation prefix, without it
  std::size_t max_token_bytes = 0;
  std::size_t max_continuation_bytes = 0;
  std::vector<std::string> id_to_token;
  std::uint32_t unk_id = 0;
  bool has_unk = false;
  std::string unk_token;
  std::size_t max_input_chars_per_word = 100;

  std::vector<AddedToken> added;
  AddedTokenMatcher raw_matcher;         // tokens matched on the input text
  AddedTokenMatcher normalized_matcher;  // tokens matched on the normalised text

  bool has_template = false;
  std::vector<TemplatePiece> single_template;

  std::optional<TruncationSettings> truncation;
  std::optional<PaddingSettings> padding;

  std::size_t added_special_count() const {
    std::size_t n = 0;
    for (const auto& p : single_template)
      if (!p.is_sequence) n += p.ids.size();
    return n;
  }

  Status parse(const json& root);
  bool tokenize_word(const std::vector<NormChar>& chars, std::size_t first, std::size_t last, Encoding& enc,
                     std::string& scratch, std::vector<std::uint32_t>& byte_to_char) const;
  bool tokenize_normalized(const std::vector<NormChar>& chars, std::size_t first, std::size_t last, Encoding& enc,
                           std::string& scratch, std::vector<std::uint32_t>& byte_to_char) const;
  Result<Encoding> encode(std::string_view text, const EncodeOptions& options) const;
};

Status Tokenizer::Impl::parse(const json& root) {
  if (!root.is_object()) return Err("tokenizer file is not a JSON object");

  // Normaliser.
  if (auto it = root.find("normalizer"); it != root.end() && !it->is_null()) {
    std::string type = it->value("type", "");
    if (type != "BertNormalizer") return Errf("unsupported normalizer `{}`", type);
    NormalizerSettings s;
    s.clean_text = get_bool(*it, "clean_text", true);
    s.handle_chinese_chars = get_bool(*it, "handle_chinese_chars", true);
    s.lowercase = get_bool(*it, "lowercase", true);
    auto strip = it->find("strip_accents");
    s.strip_accents = (strip != it->end() && strip->is_boolean()) ? strip->get<bool>() : s.lowercase;
    normalizer = s;
  }

  // Pre-tokeniser.
  if (auto it = root.find("pre_tokenizer"); it != root.end() && !it->is_null()) {
    std::string type = it->value("type", "");
    if (type != "BertPreTokenizer") return Errf("unsupported pre_tokenizer `{}`", type);
    bert_pre_tokenizer = true;
  }

  // Model.
  auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return Err("missing field `model`");
  if (auto type = model->find("type"); type != model->end() && *type != "WordPiece") {
    return Errf("unsupported model `{}`", type->is_string() ? type->get<std::string>() : type->dump());
  }
  auto vocab_json = model->find("vocab");
  if (vocab_json == model->end() || !vocab_json->is_object()) return Err("model: missing field `vocab`");
  std::string prefix = model->value("continuing_subword_prefix", std::string("##"));
  unk_token = model->value("unk_token", std::string("[UNK]"));
  if (auto m = model->find("max_input_chars_per_word"); m != model->end()) {
    PAPYREL_TRY(max_input_chars_per_word, get_size(*m, "max_input_chars_per_word"));
  }
  vocab.reserve(vocab_json->size());
  for (auto it = vocab_json->begin(); it != vocab_json->end(); ++it) {
    PAPYREL_TRY(std::size_t id, get_size(it.value(), "vocab id"));
    if (id > kMaxTokenId) return Errf("vocab id {} out of range", id);
    const std::string& token = it.key();
    vocab[token] = static_cast<std::uint32_t>(id);
    max_token_bytes = std::max(max_token_bytes, token.size());
    if (!prefix.empty() && token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0) {
      continuation[token.substr(prefix.size())] = static_cast<std::uint32_t>(id);
      max_continuation_bytes = std::max(max_continuation_bytes, token.size() - prefix.size());
    }
    if (id >= id_to_token.size()) id_to_token.resize(id + 1);
    id_to_token[id] = token;
  }
  if (prefix.empty()) {
    continuation = vocab;
    max_continuation_bytes = max_token_bytes;
  }
  if (auto it = vocab.find(unk_token); it != vocab.end()) {
    unk_id = it->second;
    has_unk = true;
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
      t.normalized = get_bool(a, "normalized", !t.special);
      if (t.id >= id_to_token.size()) id_to_token.resize(t.id + 1);
      if (id_to_token[t.id].empty()) id_to_token[t.id] = t.content;
      added.push_back(std::move(t));
    }
  }
  std::vector<const AddedToken*> raw, normed;
  std::vector<NormChar> scratch;
  for (auto& t : added) {
    if (t.normalized && normalizer) {
      // A normalised token is matched against normalised text, so its pattern is normalised too.
      normalize_range(t.content, 0, t.content.size(), normalizer, scratch);
      std::string pattern;
      for (const auto& n : scratch) utils::append_utf8(pattern, n.c);
      t.content = std::move(pattern);
      normed.push_back(&t);
    } else {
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

  // Truncation and padding.
  if (auto it = root.find("truncation"); it != root.end() && !it->is_null()) {
    TruncationSettings t;
    if (it->contains("max_length")) {
      PAPYREL_TRY(t.max_length, get_size((*it)["max_length"], "max_length"));
    }
    std::string strategy = it->value("strategy", std::string("LongestFirst"));
    if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond")
      return Errf("unsupported truncation strategy `{}`", strategy);
    t.only_second = strategy == "OnlySecond";
    t.left = it->value("direction", std::string("Right")) == "Left";
    truncation = t;
  }
  if (auto it = root.find("padding"); it != root.end() && !it->is_null()) {
    PaddingSettings p;
    auto strategy = it->find("strategy");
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
    byte_to_char.insert(byte_to_char.end(), word.size() - before, static_cast<std::uint32_t>(i));
  }
  byte_to_char.push_back(static_cast<std::uint32_t>(last));

  auto push = [&](std::uint32_t id, std::size_t char_first, std::size_t char_last) {
    enc.ids.push_back(id);
    enc.offsets.emplace_back(chars[char_first].begin, chars[char_last - 1].end);
  };
  auto unknown = [&] {
    if (!has_unk) return false;
    push(unk_id, first, last);
    return true;
  };
  if (last - first > max_input_chars_per_word) return unknown();

  const std::size_t mark = enc.ids.size();
  std::size_t start = 0;
  while (start < word.size()) {
    const bool is_first = start == 0;
    const Vocab& table = is_first ? vocab : continuation;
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
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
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
  if (!bert_pre_tokenizer) return last == first || tokenize_word(chars, first, last, enc, scratch, byte_to_char);
  // BertPreTokenizer: white space separates words and is dropped; each punctuation character is a
  // word of its own.
  std::size_t word_start = first;
  for (std::size_t i = first; i < last; ++i) {
    char32_t c = chars[i].c;
    const bool space = c == ' ' || (c >= 0x80 ? u_isUWhiteSpace(static_cast<UChar32>(c)) : (c >= 0x09 && c <= 0x0D));
    const bool punct = !space && is_bert_punctuation(c);
    if (space || punct) {
      if (i > word_start && !tokenize_word(chars, word_start, i, enc, scratch, byte_to_char)) return false;
      if (punct && !tokenize_word(chars, i, i + 1, enc, scratch, byte_to_char)) return false;
      word_start = i + 1;
    }
  }
  return last == word_start || tokenize_word(chars, word_start, last, enc, scratch, byte_to_char);
}

Result<Encoding> Tokenizer::Impl::encode(std::string_view text, const EncodeOptions& options) const {
  if (text.size() > UINT32_MAX) return Err("input text is too long");
  Encoding enc;
  std::vector<NormChar> chars;
  std::string scratch;
  std::vector<std::uint32_t> byte_to_char;

  auto missing_unknown = [&] { return Errf("WordPiece error: Missing {} token from the vocabulary", unk_token); };
  auto add_token = [&](const AddedToken& t, std::size_t b, std::size_t e) {
    enc.ids.push_back(t.id);
    enc.offsets.emplace_back(b, e);
  };

  const std::vector<Piece> pieces =
      raw_matcher.empty() ? std::vector<Piece>{{nullptr, 0, text.size()}} : split_on_added_tokens(text, raw_matcher);
  for (const Piece& piece : pieces) {
    if (piece.token != nullptr) {
      add_token(*piece.token, piece.start, piece.end);
      continue;
    }
    normalize_range(text, piece.start, piece.end, normalizer, chars);
    if (normalized_matcher.empty()) {
      if (!tokenize_normalized(chars, 0, chars.size(), enc, scratch, byte_to_char)) return missing_unknown();
      continue;
    }
    // Tokens matched on the normalised text split it further.
    std::string normalized;
    std::vector<std::uint32_t> char_at;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::size_t before = normalized.size();
      utils::append_utf8(normalized, chars[i].c);
      char_at.insert(char_at.end(), normalized.size() - before, static_cast<std::uint32_t>(i));
    }
    char_at.push_back(static_cast<std::uint32_t>(chars.size()));
    for (const Piece& sub : split_on_added_tokens(normalized, normalized_matcher)) {
      std::size_t cf = char_at[sub.start];
      std::size_t cl = char_at[sub.end];
      if (sub.token != nullptr) {
        if (cl > cf) add_token(*sub.token, chars[cf].begin, chars[cl - 1].end);
      } else if (!tokenize_normalized(chars, cf, cl, enc, scratch, byte_to_char)) {
        return missing_unknown();
      }
    }
  }

  std::uint32_t sequence_type = 0;
  for (const auto& p : single_template)
    if (p.is_sequence) sequence_type = p.type_id;

  // Truncation, leaving room for the special tokens the template adds.
  if (options.truncate && truncation) {
    if (truncation->only_second) return Err("Truncation error: Second sequence not provided");
    std::size_t room = truncation->max_length;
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
    std::size_t target = padding->fixed_length.value_or(out.ids.size());
    if (padding->pad_to_multiple_of && *padding->pad_to_multiple_of > 0 && target % *padding->pad_to_multiple_of != 0)
      target += *padding->pad_to_multiple_of - target % *padding->pad_to_multiple_of;
    if (out.ids.size() < target) {
      std::size_t extra = target - out.ids.size();
      auto grow = [&](auto& v, auto value) {
        if (padding->left)
          v.insert(v.begin(), extra, value);
        else
          v.insert(v.end(), extra, value);
      };
      grow(out.ids, padding->pad_id);
      grow(out.type_ids, padding->pad_type_id);
      grow(out.offsets, std::pair<std::size_t, std::size_t>{0, 0});
      grow(out.special_tokens_mask, std::uint8_t{1});
      grow(out.attention_mask, std::uint8_t{0});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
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
  if (!text) return Errf("{}: {}", path.string(), text.error());
  return from_json_text(*text);
}

Result<Encoding> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  return impl_->encode(text, options);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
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
  std::size_t n = impl_->vocab.size();
  for (const auto& t : impl_->added)
    if (!impl_->vocab.contains(t.content)) ++n;
  return n;
}

const std::optional<TruncationSettings>& Tokenizer::truncation() const { return impl_->truncation; }
const std::optional<PaddingSettings>& Tokenizer::padding() const { return impl_->padding; }

}  // namespace papyrel::embedding
