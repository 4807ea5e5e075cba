/*
 * Builds sets of lower-case words from a tokenizer file or a plain word list and shares one set of
 * each kind across the process. The two shared functions load on demand and return pointers that
 * callers use but do not own. Hyphenation asks the dictionary first and turns to the tokenizer's
 * set when no dictionary gave words.
 */
#include "pdf/word_vocabulary.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "embedding/provisioning.h"
#include "embedding/tokenizer.h"
#include "pdf/text_quality.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

bool is_whole_word(std::string_view token) {
  std::size_t letters = 0;
  for (std::size_t i = 0; i < token.size();) {
    // One character that is not alphabetic rejects the token, and an empty token fails the length
    // test below.
    if (!is_alphabetic(utils::next_code_point(token, i))) return false;
    ++letters;
  }
  return letters >= 2;
}

}  // namespace

WordVocabulary read_word_vocabulary(const std::string& tokenizer_path) {
  std::unordered_set<std::string> words;
  auto tokenizer = embedding::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) return WordVocabulary(std::move(words));
  const std::size_t n = tokenizer->vocab_size();
  for (std::uint32_t id = 0; id < n; ++id) {
    auto token = tokenizer->id_to_token(id);
    // Continuation pieces ("##ing") and special tokens ("[CLS]") hold signs: not whole words.
    if (token && is_whole_word(*token)) words.insert(utils::to_lower(*token));
  }
  return WordVocabulary(std::move(words));
}

const WordVocabulary* shared_word_vocabulary() {
  static std::mutex mutex;
  static std::unique_ptr<WordVocabulary> vocabulary;
  static std::optional<std::filesystem::path> unusable;  // a file that gave no words: not read again
  std::lock_guard lock(mutex);
  if (vocabulary) return vocabulary.get();
  auto path = embedding::find_resource_tokenizer();
  if (!path) path = embedding::find_hf_cache_tokenizer(embedding::hf_cache_dir());
  // A path that gave no words is skipped for as long as it is the one found; a different path
  // found later is tried.
  if (!path || path == unusable) return nullptr;
  WordVocabulary read = read_word_vocabulary(path->string());
  if (read.size() == 0) {
    unusable = path;
    return nullptr;
  }
  vocabulary = std::make_unique<WordVocabulary>(std::move(read));
  return vocabulary.get();
}

WordVocabulary read_dictionary_words(const std::string& path) {
  std::unordered_set<std::string> words;
  std::unordered_set<std::string> lower_case;
  words.reserve(1 << 17);
  lower_case.reserve(1 << 17);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.find('\'') != std::string::npos || !utils::is_valid_utf8(line)) continue;
    std::string lower = utils::to_lower(line);
    // A list may hold a word both ways: "Mark" adds "mark" to `words` alone, while an entry "mark"
    // adds it to both sets, whichever comes first.
    if (lower == line) lower_case.insert(lower);
    words.insert(std::move(lower));
  }
  return WordVocabulary(std::move(words), std::move(lower_case));
}

const WordVocabulary* shared_hyphenation_words() {
  static const WordVocabulary* dictionary = []() -> const WordVocabulary* {
    for (const char* path : kDictionaryPaths) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) continue;
      auto words = std::make_unique<WordVocabulary>(read_dictionary_words(path));
      // Releasing the pointer leaves the list in place until the process ends. A null result is
      // kept as well, so a dictionary installed later is not seen before a restart.
      if (words->size() > 0) return words.release();
    }
    return nullptr;
  }();
  return dictionary ? dictionary : shared_word_vocabulary();
}

}  // namespace papyrel::pdf
