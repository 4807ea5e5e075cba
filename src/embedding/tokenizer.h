// Our reader of `tokenizer.json` files of two families.
// BERT: added/special tokens, BertNormalizer (clean-text, Chinese-character spacing, accent
// stripping, lower-casing), BertPreTokenizer, WordPiece with a continuation prefix and the
// max-characters rule.
// SentencePiece (T5-style files): the Precompiled normaliser (a compiled character map), the
// WhitespaceSplit and Metaspace pre-tokenisers, the Unigram model, and the Metaspace decoder.
// Both: TemplateProcessing, and the file's truncation and padding settings. A file that uses any
// other normaliser, pre-tokeniser, model or post-processor, or mixes the two families, is refused
// at load, so an encoding is either exact or not made at all. Decoding (ids back to text) needs
// the Metaspace decoder or no decoder at all; other decoders fail at decode time only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace papyrel::embedding {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  // Byte offsets into the encoded text; (0, 0) for tokens the post-processor or padding added.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  std::vector<std::uint8_t> special_tokens_mask;  // 1 for added special tokens and padding
  std::vector<std::uint8_t> attention_mask;       // 0 for padding
};

struct EncodeOptions {
  bool add_special_tokens = true;
  bool truncate = true;  // apply the file's truncation setting, if any
  bool pad = true;       // apply the file's padding setting, if any
};

struct TruncationSettings {
  std::size_t max_length = 512;
  bool only_second = false;  // "OnlySecond": cannot truncate a single sequence
  bool left = false;         // direction "Left" cuts from the start
};

struct PaddingSettings {
  std::optional<std::size_t> fixed_length;  // none: "BatchLongest", a no-op for one text
  std::optional<std::size_t> pad_to_multiple_of;
  bool left = false;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

class Tokenizer {
 public:
  // The error names the cause: a read error, a JSON parse error, or the unsupported component.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json_text(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  Result<Encoding> encode(std::string_view text, const EncodeOptions& options = {}) const;

  // The text of `ids` through the file's decoder; ids without a token are skipped, and so are the
  // special added tokens when `skip_special_tokens` is set. Without a decoder the tokens are
  // joined with single spaces.
  Result<std::string> decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  std::size_t vocab_size() const;  // model vocabulary plus added tokens not in it

  const std::optional<TruncationSettings>& truncation() const;
  const std::optional<PaddingSettings>& padding() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace papyrel::embedding
