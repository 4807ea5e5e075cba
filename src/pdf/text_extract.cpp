#include "pdf/text_extract.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "pdf/layout_ocr_pass.h"
#include "pdf/mupdf_context.h"
#include "pdf/native_text.h"
#include "pdf/pdf_worker.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_assembly.h"
#include "pdf/worker/worker_runtime.h"

namespace papyrel::pdf {

namespace {

bool env_equals(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

bool prefer_plain_page(const TextStats& n, float native_score, const TextStats& p, float plain_score) {
  if (n.non_whitespace == 0) return true;
  if (p.non_whitespace > 0 && n.cjk < p.cjk + std::max<std::uint64_t>(p.cjk / 10, 4)) {
    if (saturating_mul(n.non_whitespace, 100) < saturating_mul(p.non_whitespace, 85)) return true;
    if (saturating_mul(p.non_whitespace, n.garbled) > saturating_mul(n.non_whitespace, p.garbled)) return true;
  }
  return plain_score > native_score + 0.04f;
}

namespace {

// What the engine rule needs of one plain page: its cleaned text and score. Computed on the plain
// engine's side thread, off the native engine's path.
struct PlainVerdict {
  std::string cleaned;
  TextStats stats;
  float score = 0.0f;
};

// The plain engine's pages arrive cleaned; a page is cleaned once.
PlainVerdict plain_verdict(std::string_view cleaned) {
  PlainVerdict v;
  v.cleaned = std::string(cleaned);
  v.stats = count_text_stats(v.cleaned);
  v.score = score_cleaned_plain_text(v.cleaned).score;
  return v;
}

// Walks the pages of both engines in step: `keep_native(i)` for a page where the native one stays,
// `keep_plain(i, verdict)` where the plain one replaces it.
template <class KeepNative, class KeepPlain>
void merge_pages(const std::vector<StructuredPage>& native, const std::vector<std::string>& plain,
                 std::vector<PlainVerdict>& verdicts, KeepNative&& keep_native, KeepPlain&& keep_plain) {
  const std::size_t n = std::max(native.size(), plain.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= plain.size()) {
      keep_native(i);
      continue;
    }
    PlainVerdict verdict = i < verdicts.size() ? std::move(verdicts[i]) : plain_verdict(plain[i]);
    if (i < native.size() &&
        !prefer_plain_page(count_text_stats(native[i].text), native[i].quality_score, verdict.stats, verdict.score)) {
      keep_native(i);
      continue;
    }
    keep_plain(i, verdict);
  }
}

std::vector<StructuredPage> merge_with_verdicts(std::vector<StructuredPage> native,
                                                const std::vector<std::string>& plain,
                                                std::vector<PlainVerdict> verdicts) {
  std::vector<StructuredPage> merged;
  merged.reserve(std::max(native.size(), plain.size()));
  merge_pages(
      native, plain, verdicts, [&](std::size_t i) { merged.push_back(std::move(native[i])); },
      [&](std::size_t i, PlainVerdict& verdict) {
        // The plain page is built only when it is kept.
        merged.push_back(page_from_cleaned_plain_text(static_cast<std::uint32_t>(i + 1), plain[i],
                                                      std::move(verdict.cleaned), TextSourceType::pdfExtract));
        mupdf::charge_job_output(structured_page_bytes(merged.back()));
      });
  return merged;
}

// The texts of the merged pages, without building them: a kept plain page's text is its cleaned text.
std::vector<std::string> merge_texts_with_verdicts(std::vector<StructuredPage> native,
                                                   const std::vector<std::string>& plain,
                                                   std::vector<PlainVerdict> verdicts) {
  std::vector<std::string> texts;
  texts.reserve(std::max(native.size(), plain.size()));
  merge_pages(
      native, plain, verdicts, [&](std::size_t i) { texts.push_back(std::move(native[i].text)); },
      [&](std::size_t, PlainVerdict& verdict) { texts.push_back(std::move(verdict.cleaned)); });
  return texts;
}

// The memory error of a job whose engines met the memory limits: the budget's (naming the page
// when one was at fault), else that of the worker's allocator (naming the page read alone then).
std::optional<std::string> job_memory_error(const mupdf::MemoryBudget& budget) {
  if (auto error = budget.memory_error()) return error;
  return worker::allocation_refusal_error();
}

struct EngineResults {
  Result<std::vector<StructuredPage>> native = Err("native engine did not run");
  Result<std::vector<std::string>> plain = Err("plain engine did not run");
  std::vector<PlainVerdict> verdicts;
  // Set when a page went past the memory limits: it ends the whole extraction, whichever engine
  // met it, since the other engine would meet the same page.
  std::optional<std::string> memory_error;
};

// With `texts_only` the native pages keep only what the page texts and the engine rule need.
EngineResults run_both_engines(const std::string& path, bool with_verdicts, bool texts_only) {
  EngineResults results;
  auto budget = mupdf::current_or_new_memory_budget();
  mupdf::ScopedMemoryBudget budget_scope(budget);
  std::thread side;
  try {
    side = std::thread([&results, path, with_verdicts, budget]() {
      mupdf::ScopedMemoryBudget side_budget(budget);
      try {
        // The verdicts are made by the plain engine's readers, each page as soon as it is read.
        PlainPageVisitor visitor;
        if (with_verdicts) {
          visitor.start = [&results](std::size_t count) { results.verdicts.assign(count, PlainVerdict{}); };
          visitor.page = [&results](std::size_t index, const std::string& page) {
            PlainVerdict verdict = plain_verdict(page);
            if (!mupdf::charge_job_output(string_heap_bytes(verdict.cleaned))) return;
            results.verdicts[index] = std::move(verdict);
          };
        }
        results.plain = plain_text_pages(path, visitor);
        if (!results.plain) results.verdicts.clear();
      } catch (...) {
        results.plain =
            Errf("{} worker panicked: {}", kPlainTextEngineName, panic_payload_message(std::current_exception()));
        results.verdicts.clear();
      }
    });
  } catch (const std::system_error& e) {
    results.plain = Errf("{} worker could not start: {}", kPlainTextEngineName, e.what());
  }

  try {
    auto binding = bind_pdfium();
    if (binding) {
      results.native =
          texts_only ? extract_native_page_texts(*binding, path) : extract_native_pdfium_pages(*binding, path);
    } else {
      results.native = Err(std::move(binding).error());
    }
  } catch (...) {
    results.native = Err(panic_payload_message(std::current_exception()));
  }

  if (side.joinable()) side.join();
  results.memory_error = job_memory_error(*budget);
  return results;
}

// The plain engine alone, with the same verdict on a page past the memory limits.
template <class Run>
auto run_plain_engine_only(Run&& run) -> decltype(run()) {
  auto budget = mupdf::current_or_new_memory_budget();
  mupdf::ScopedMemoryBudget budget_scope(budget);
  auto result = run();
  if (auto error = job_memory_error(*budget)) return Err(std::move(*error));
  return result;
}

}  // namespace

std::vector<StructuredPage> merge_engine_pages(std::vector<StructuredPage> native,
                                               const std::vector<std::string>& plain) {
  return merge_with_verdicts(std::move(native), plain, {});
}

Result<PdfTextExtraction> extract_structured_pages(const std::string& path, bool with_layout_and_ocr) {
  if (env_equals("PAPYREL_PDF_TEXT_ENGINE", kPlainTextEngineName)) {
    PAPYREL_TRY(auto texts, run_plain_engine_only([&] { return plain_text_pages(path); }));
    PdfTextExtraction extraction;
    extraction.pages.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      extraction.pages.push_back(
          page_from_cleaned_plain_text(static_cast<std::uint32_t>(i + 1), texts[i], texts[i], TextSourceType::pdfExtract));
    return extraction;
  }

  EngineResults engines = run_both_engines(path, true, false);
  if (engines.memory_error) return Err(std::move(*engines.memory_error));
  if (!engines.native && !engines.plain)
    return Errf("pdfium: {}; {}: {}", engines.native.error(), kPlainTextEngineName, engines.plain.error());
  std::vector<StructuredPage> native_pages =
      engines.native ? std::move(*engines.native) : std::vector<StructuredPage>{};
  const std::vector<std::string> plain_pages = engines.plain ? std::move(*engines.plain) : std::vector<std::string>{};
  std::vector<StructuredPage> merged =
      merge_with_verdicts(std::move(native_pages), plain_pages, std::move(engines.verdicts));
  if (const auto budget = mupdf::current_memory_budget(); budget && budget->document_over_limit())
    return Err(mupdf::kDocumentMemoryError);

  if (with_layout_and_ocr) {
    PdfTextExtraction extraction = run_layout_and_ocr_pass(std::move(merged), path);
    // The pass rebuilt blocks from the characters, deciding their line-end hyphens page by page.
    redecide_hyphens_on_document_words(extraction.pages);
    return extraction;
  }
  PdfTextExtraction extraction;
  extraction.pages = std::move(merged);
  return extraction;
}

Result<std::vector<std::string>> extract_text_by_pages(const std::string& path) {
  // The same texts as the pages of extract_structured_pages(path, false), without building the pages.
  if (env_equals("PAPYREL_PDF_TEXT_ENGINE", kPlainTextEngineName)) {
    // The plain engine's pages arrive cleaned.
    return run_plain_engine_only([&] { return plain_text_pages(path); });
  }

  EngineResults engines = run_both_engines(path, true, true);
  if (engines.memory_error) return Err(std::move(*engines.memory_error));
  if (!engines.native && !engines.plain)
    return Errf("pdfium: {}; {}: {}", engines.native.error(), kPlainTextEngineName, engines.plain.error());
  std::vector<StructuredPage> native_pages =
      engines.native ? std::move(*engines.native) : std::vector<StructuredPage>{};
  const std::vector<std::string> plain_pages = engines.plain ? std::move(*engines.plain) : std::vector<std::string>{};
  return merge_texts_with_verdicts(std::move(native_pages), plain_pages, std::move(engines.verdicts));
}

}  // namespace papyrel::pdf
