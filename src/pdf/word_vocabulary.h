// Word lists. The whole words of the sentence-embedding tokenizer's vocabulary tell a text layer
// that reads as words from one whose fonts map glyphs to the wrong characters (text_quality.h's
// TextGarble). The vocabulary is read once per process from the tokenizer file the embedding
// model uses (the program's resources, then the user's model-hub cache; never the network) and
// kept; until a file is found each call looks again, so a resource folder recorded later is seen
// (a file that holds no words, such as a tokenizer of another family, is not read twice).
//
// The words of a maintained dictionary tell a compound from a word broken at a line end
// (line_end_hyphens.h): the word list of Debian's wamerican package, read at run time from its
// installed path (kDictionaryPaths). Without it the tokenizer's vocabulary stands in, and without
// either the text alone decides.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace papyrel::pdf {

class WordVocabulary {
 public:
  // Lower-case words of at least two letters, every one written in lower case.
  explicit WordVocabulary(std::unordered_set<std::string> words) : words_(std::move(words)), all_lower_case_(true) {}
  // Lower-case forms of words, and those of them that the list writes in lower case (not only as a
  // name: "well" but not "al").
  WordVocabulary(std::unordered_set<std::string> words, std::unordered_set<std::string> lower_case_words)
      : words_(std::move(words)), lower_case_(std::move(lower_case_words)) {}
  // A word in any case ("maxwell" for "Maxwell").
  bool contains(std::string_view lower_word) const { return words_.count(std::string(lower_word)) > 0; }
  // A word the list writes in lower case.
  bool contains_lower_case(std::string_view lower_word) const {
    return all_lower_case_ ? contains(lower_word) : lower_case_.count(std::string(lower_word)) > 0;
  }
  std::size_t size() const { return words_.size(); }

 private:
  std::unordered_set<std::string> words_;
  std::unordered_set<std::string> lower_case_;
  bool all_lower_case_ = false;
};

// The vocabulary's whole words from a tokenizer file (WordPiece pieces that continue a word and
// the special tokens are left out); empty when the file cannot be read as a tokenizer.
WordVocabulary read_word_vocabulary(const std::string& tokenizer_path);

// The process's vocabulary, or null while no tokenizer file is found.
const WordVocabulary* shared_word_vocabulary();

// Where the dictionary's word list is looked for, in order (Debian's wamerican package, then
// wbritish).
inline constexpr const char* kDictionaryPaths[] = {"/usr/share/dict/american-english", "/usr/share/dict/british-english"};

// The words of a word list file, one a line; entries with an apostrophe (possessives) are left out.
// Empty when the file cannot be read.
WordVocabulary read_dictionary_words(const std::string& path);

// The word list that decides line-end hyphens: the dictionary (read once), else the tokenizer's
// vocabulary, else null.
const WordVocabulary* shared_hyphenation_words();

}  // namespace papyrel::pdf
