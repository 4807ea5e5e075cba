/*
 * Finds segment boundaries by running an ICU break iterator straight over the UTF-8 bytes, so the
 * offsets it reports are byte offsets and need no conversion from UTF-16. Both public functions go
 * through one helper, which picks the calling thread's iterator and falls back to one segment per
 * code point when ICU cannot serve.
 */
#include "utils/text_breaks.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "utils/text.h"

namespace papyrel::utils {

namespace {

enum class BreakKind { Grapheme, Word };

std::vector<std::size_t> boundaries(std::string_view text, BreakKind kind) {
  std::vector<std::size_t> bounds{0};
  if (text.empty()) return bounds;
  UErrorCode status = U_ZERO_ERROR;
  // Break iterators are expensive to create and not shareable between threads: one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  thread_local std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  icu::BreakIterator* iterator = kind == BreakKind::Grapheme ? graphemes.get() : words.get();
  // Clears an error left by creating the iterators; a failed creation shows as a null pointer,
  // which is tested below.
  status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (iterator != nullptr && U_SUCCESS(status)) iterator->setText(ut, status);
  if (iterator == nullptr || U_FAILURE(status)) {
    if (ut != nullptr) utext_close(ut);
    for (std::size_t pos = 0; pos < text.size();) {
      next_code_point(text, pos);
      bounds.push_back(pos);
    }
    return bounds;
  }
  for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
    const auto pos = static_cast<std::size_t>(b);
    // Keeps the offsets strictly ascending after the leading 0.
    if (pos > bounds.back()) bounds.push_back(pos);
  }
  utext_close(ut);
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

}  // namespace

std::vector<std::size_t> grapheme_boundaries(std::string_view text) { return boundaries(text, BreakKind::Grapheme); }

std::vector<std::size_t> word_boundaries(std::string_view text) { return boundaries(text, BreakKind::Word); }

}  // namespace papyrel::utils
