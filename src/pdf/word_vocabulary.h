// The whole words of the sentence-embedding tokenizer's vocabulary, for telling a text layer that
// reads as words from one whose fonts map glyphs to the wrong characters (text_quality.h's
// TextGarble). The vocabulary is read once per process from the tokenizer file the embedding
// model uses (the program's resources, then the user's model-hub cache; never the network) and
// kept; until a file is found each call looks again, so a resource folder recorded later is seen
// (a file that holds no words, such as a tokenizer of another family, is not read twice).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace papyrel::pdf {

class WordVocabulary {
 public:
  // Lower-case words of at least two letters.
  explicit WordVocabulary(std::unordered_set<std::string> words) : words_(std::move(words)) {}
  bool contains(std::string_view lower_word) const { return words_.count(std::string(lower_word)) > 0; }
  std::size_t size() const { return words_.size(); }

 private:
  std::unordered_set<std::string> words_;
};

// The vocabulary's whole words from a tokenizer file (WordPiece pieces that continue a word and
// the special tokens are left out); empty when the file cannot be read as a tokenizer.
WordVocabulary read_word_vocabulary(const std::string& tokenizer_path);

// The process's vocabulary, or null while no tokenizer file is found.
const WordVocabulary* shared_word_vocabulary();

}  // namespace papyrel::pdf
