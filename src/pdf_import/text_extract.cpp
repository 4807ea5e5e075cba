/*
 * Reads a PDF's text with two engines and settles, page by page, which one to keep.
 * extract_text_hybrid runs the plain engine on a worker thread and the native one on the calling
 * thread, and each reports its own failure. extract_structured_pages turns a failed engine into an
 * empty page list, so merge_engine_pages then takes all pages from the other, and an error comes
 * back only when both fail. The merged pages go through the OCR pass on request, while
 * extract_text_by_pages skips it and keeps just the text.
 */
#include "pdf_import/text_extract.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "pdf_import/native_text.h"
#include "pdf_import/pdf_worker.h"
#include "pdf_import/plain_text.h"
#include "pdf_import/render/pdfium_binding.h"

namespace papyrel::pdf_import {

namespace {

// An unset variable never matches, and the comparison is exact, so "OFF" does not count as "off".
bool env_equals(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// Clamps at the largest value instead of wrapping, so that a huge count cannot turn small and flip
// a comparison in prefer_plain_page.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

bool prefer_plain_page(const TextStats& n, float native_score, const TextStats& p, float plain_score) {
  // A native page without visible text loses even to a plain page that is empty too.
  if (n.non_whitespace == 0) return true;
  // The two count tests are skipped when native found clearly more CJK characters. With 100 in
  // plain the margin is 10, so native at 110 or more goes straight to the score test.
  if (p.non_whitespace > 0 && n.cjk < p.cjk + std::max<std::uint64_t>(p.cjk / 10, 4)) {
    // Plain wins when native has under 85% of its visible characters: 800 against 1000 gives 80000
    // < 85000.
    if (saturating_mul(n.non_whitespace, 100) < saturating_mul(p.non_whitespace, 85)) return true;
    // Compares garbled shares by cross-multiplying, without division: 5 of 1000 native against 2
    // of 1000 plain gives 5000 > 2000, so plain wins.
    if (saturating_mul(p.non_whitespace, n.garbled) > saturating_mul(n.non_whitespace, p.garbled)) return true;
  }
  // Plain must lead by more than 0.04, so near ties stay with native and its page structure.
  return plain_score > native_score + 0.04f;
}

std::vector<StructuredPage> merge_engine_pages(std::vector<StructuredPage> native,
                                               const std::vector<std::string>& plain) {
  // Pages are paired by index and the longer list sets the count, so a page that one engine missed
  // still appears.
  const std::size_t n = std::max(native.size(), plain.size());
  std::vector<StructuredPage> merged;
  merged.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto page_number = static_cast<std::uint32_t>(i + 1);
    if (i >= plain.size()) {
      merged.push_back(std::move(native[i]));
      continue;
    }
    StructuredPage plain_page = page_from_plain_text(page_number, plain[i], TextSourceType::pdfExtract);
    if (i >= native.size()) {
      merged.push_back(std::move(plain_page));
      continue;
    }
    // Both counts are taken before either page is moved from.
    const TextStats ns = count_text_stats(native[i].text);
    const TextStats ps = count_text_stats(plain_page.text);
    if (prefer_plain_page(ns, native[i].quality_score, ps, plain_page.quality_score)) {
      merged.push_back(std::move(plain_page));
    } else {
      merged.push_back(std::move(native[i]));
    }
  }
  return merged;
}

std::pair<Result<std::vector<StructuredPage>>, Result<std::vector<std::string>>> extract_text_hybrid(
    const std::string& path) {
  // The worker writes this variable through a reference, so the calling thread must not read it
  // until the join below.
  Result<std::vector<std::string>> plain = Err(std::string(kPlainTextEngineName) + " worker did not run");
  std::thread side;
  try {
    side = std::thread([&plain, path]() {
      // An exception that left the thread function would end the process, so it is turned into an
      // error value here.
      try {
        plain = plain_text_pages(path);
      } catch (...) {
        plain = Errf("{} worker panicked: {}", kPlainTextEngineName, panic_payload_message(std::current_exception()));
      }
    });
  } catch (const std::system_error& e) {
    // No thread exists in this case, so the write cannot race, and the native engine still gets
    // its turn.
    plain = Errf("{} worker could not start: {}", kPlainTextEngineName, e.what());
  }

  Result<std::vector<StructuredPage>> native = Err("native engine did not run");
  // Nothing may escape this block: unwinding past a thread that is still joinable would terminate
  // the process.
  try {
    auto binding = bind_pdfium();
    if (binding) {
      native = extract_native_pdfium_pages(*binding, path);
    } else {
      native = Err(std::move(binding).error());
    }
  } catch (...) {
    native = Err(panic_payload_message(std::current_exception()));
  }

  // Must come before the return, which moves the result the worker writes. A worker that never
  // started is not joinable.
  if (side.joinable()) side.join();
  return {std::move(native), std::move(plain)};
}

bool block_needs_ocr(const StructuredBlock& block) {
  // These roles are ruled out first, so a table is not sent to OCR even when its text is flagged
  // as garbled.
  if (block.role && (*block.role == "table" || *block.role == "figure" || *block.role == "abandon" ||
                     *block.role == "formula"))
    return false;
  for (const auto& issue : block.quality_issues)
    if (issue == "lowReadableCharacterRatio" || issue == "garbledUnicode" || issue == "noText") return true;
  // A low score alone counts only for "plain_text"; a block without a role needs one of the issues
  // above.
  return block.role && *block.role == "plain_text" && block.quality_score < 0.62f;
}

// Replacing text needs more than a higher score: the OCR text must have at least 8 visible
// characters, and the lead it needs depends on how bad the old block is.
bool ocr_block_is_better(const StructuredBlock& old_block, const StructuredBlock& ocr_block) {
  const std::size_t o = count_visible_chars(old_block.normalized_text);
  const std::size_t v = count_visible_chars(ocr_block.normalized_text);
  if (ocr_block.normalized_text.empty() || v < 8) return false;
  // For a flagged block a lead of 0.02 is enough, but OCR must keep at least half the visible
  // characters: 20 when the old text has 40.
  for (const auto& issue : old_block.quality_issues) {
    if (issue == "lowReadableCharacterRatio" || issue == "garbledUnicode" || issue == "noText")
      return ocr_block.quality_score > old_block.quality_score + 0.02f && v >= o / 2;
  }
  const bool old_weak = !(old_block.quality_score >= 0.62f);  // a NaN score counts as weak
  // Without a flag, the old text must be weak or shorter than 16 characters, and the required lead
  // rises to 0.04.
  if (v >= 16 && (old_weak || o < 16)) return ocr_block.quality_score > old_block.quality_score + 0.04f;
  return false;
}

PdfTextExtraction run_layout_and_ocr_pass(std::vector<StructuredPage> pages, const std::string& path) {
  PdfTextExtraction result;
  const bool ocr_on = !env_equals("PAPYREL_PDF_OCR", "off");
  // This build carries neither the layout model nor the OCR recognisers: the pass runs as it does
  // when their model files are absent. Pages keep their merged text; only the missing OCR fallback
  // is reported, and only when the engine is there to render pages for it.
  bool binding_present = false;
  {
    auto binding = bind_pdfium();
    binding_present = binding.has_value();
  }
  if (ocr_on && binding_present)
    result.warnings.push_back(
        "OCR fallback unavailable: portable OCR models not found; run scripts/download_ocr_models.sh");
  (void)path;
  result.pages = std::move(pages);
  return result;
}

Result<PdfTextExtraction> extract_structured_pages(const std::string& path, bool with_layout_and_ocr) {
  // This setting bypasses the native engine and the merge, and the layout and OCR request has no
  // effect on this path.
  if (env_equals("PAPYREL_PDF_TEXT_ENGINE", kPlainTextEngineName)) {
    PAPYREL_TRY(auto texts, plain_text_pages(path));
    PdfTextExtraction extraction;
    extraction.pages.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      extraction.pages.push_back(
          page_from_plain_text(static_cast<std::uint32_t>(i + 1), texts[i], TextSourceType::pdfExtract));
    return extraction;
  }

  auto [native, plain] = extract_text_hybrid(path);
  if (!native && !plain)
    return Errf("pdfium: {}; {}: {}", native.error(), kPlainTextEngineName, plain.error());
  std::vector<StructuredPage> native_pages = native ? std::move(*native) : std::vector<StructuredPage>{};
  const std::vector<std::string> plain_pages = plain ? std::move(*plain) : std::vector<std::string>{};
  std::vector<StructuredPage> merged = merge_engine_pages(std::move(native_pages), plain_pages);

  if (with_layout_and_ocr) return run_layout_and_ocr_pass(std::move(merged), path);
  PdfTextExtraction extraction;
  extraction.pages = std::move(merged);
  return extraction;
}

Result<std::vector<std::string>> extract_text_by_pages(const std::string& path) {
  PAPYREL_TRY(auto extraction, extract_structured_pages(path, false));
  std::vector<std::string> texts;
  texts.reserve(extraction.pages.size());
  for (auto& page : extraction.pages) texts.push_back(std::move(page.text));
  return texts;
}

}  // namespace papyrel::pdf_import
