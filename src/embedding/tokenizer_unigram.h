// The parts of the tokenizer reader for files of the SentencePiece family (used by the grammar
// model's T5-style `tokenizer.json`): the Precompiled normaliser, a character map compiled into a
// double-array trie and applied grapheme by grapheme; the WhitespaceSplit and Metaspace
// pre-tokenisers; and the Unigram model's best segmentation (Viterbi over the piece scores, runs
// of unknown characters fused into one unknown token). Internal to embedding/tokenizer.cpp, which
// owns the vocabulary; kept apart so the BERT path there stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedding/tokenizer.h"
#include "utils/result.h"

namespace papyrel::embedding::detail {

// One character of normalised text with the byte range of the input it aligns with, so tokens get
// offsets into the input.
struct NormChar {
  char32_t c;
  std::uint32_t begin;
  std::uint32_t end;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

class PrecompiledCharsmap {
 public:
  // `base64` is the file's `precompiled_charsmap`: a little-endian u32 trie size in bytes, the
  // trie units, then the NUL-terminated replacement strings. Empty means no mapping at all.
  static Result<PrecompiledCharsmap> from_base64(std::string_view base64);

  // Normalises text[begin, end). A grapheme shorter than 6 bytes is looked up whole; otherwise,
  // or when the whole grapheme has no entry, each of its characters is looked up alone. The
  // alignment of the output follows the reference rules exactly, quirks included: an expansion's
  // extra characters share the range of the character before them, a contraction takes the range
  // of its first input character, and a removal at the very start shifts later alignments.
  void normalize(std::string_view text, std::size_t begin, std::size_t end, std::vector<NormChar>& out) const;

 private:
  // The replacement of the shortest key that is a prefix of `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  std::vector<std::uint32_t> trie_;
  std::string replacements_;
};

struct MetaspaceSettings {
  char32_t replacement = U'\u2581';
  bool prepend = true;  // a word that does not start with the replacement gets one in front
  bool split = true;    // each replacement character starts a new word
};

// WhitespaceSplit: words between runs of Unicode white space, which is dropped.
std::vector<std::vector<NormChar>> whitespace_split(const std::vector<NormChar>& chars);

// Metaspace over one word: spaces become the replacement, the prefix is added, and the word is
// cut before every replacement character. Every added character takes the range of the first one.
std::vector<std::vector<NormChar>> metaspace_split(std::vector<NormChar> word, const MetaspaceSettings& settings);

// Metaspace decoding of tokens: the replacement becomes a space, except in the first token when a
// prefix is added at encoding, where it is dropped.
std::string metaspace_decode(const std::vector<std::string>& tokens, const MetaspaceSettings& settings);

struct UnigramModel {
  std::vector<double> scores;  // by token id
  double min_score = 0.0;
  std::optional<std::uint32_t> unk_id;
  std::size_t max_piece_bytes = 0;

  // Appends the best segmentation of `word` (ids and input byte offsets) to `enc`. Fails when a
  // character has no piece and the model has no unknown token.
  Status tokenize(const Vocab& vocab, const std::vector<NormChar>& word, Encoding& enc) const;
};

}  // namespace papyrel::embedding::detail
