#include "pdf/plain_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "pdf/line_end_hyphens.h"
#include "pdf/mupdf_context.h"
#include "pdf/pdf_document.h"
#include "pdf/plain_page_text.h"
#include "pdf/text_cleanup.h"
#include "pdf/word_vocabulary.h"
#include "utils/files.h"

namespace papyrel::pdf {

namespace {

// The engine rebuilds every font of a page's resources for each page it reads, so reading dominates
// and a long document is read by several threads at once. Pages are independent of each other; a
// document object is not safe to share, so each extra reader opens its own over the same bytes.
constexpr std::size_t kPagesPerReader = 3;
constexpr unsigned kMaxReaders = 3;

unsigned reader_count(std::size_t pages) {
  const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
  const std::size_t wanted = std::max<std::size_t>(pages / kPagesPerReader, 1);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, kMaxReaders, hardware}));
}

// The engine holds every character of a page while it lays the page out, so a page whose text
// layer is past the cap is refused before the engine reads it. The readers of one document share
// one object-model document over the same bytes, one at a time (most pages are answered from
// their content's length alone); a file the object model cannot read is left to the engine
// unguarded, as is a page it cannot count.
class PageTextGuard {
 public:
  explicit PageTextGuard(std::string_view bytes) : bytes_(bytes) {}

  bool allows(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
      opened_ = true;
      if (auto doc = open_pdf_document_over(bytes_)) doc_.emplace(std::move(*doc));
    }
    if (!doc_) return true;
    const auto exceeds = page_text_exceeds(*doc_, static_cast<std::uint32_t>(index), mupdf::kMaxPageTextChars);
    return !exceeds || !*exceeds;
  }

 private:
  std::string_view bytes_;
  std::mutex mutex_;
  bool opened_ = false;
  std::optional<PdfDocument> doc_;
};

// Pages are handed out one at a time, so a slow page does not hold up a fixed share of the others.
// Once a page of the job is past the memory limits (here or in the other engine) no reader takes
// another page. The pages are read first and cleaned once all are read: the words of the whole
// document decide the hyphens that end their lines.
struct PageQueue {
  PageQueue(std::size_t count, const PlainPageVisitor& visitor, std::shared_ptr<mupdf::MemoryBudget> budget,
            std::string_view bytes)
      : texts(count), read_done(count), visitor(visitor), budget(std::move(budget)), guard(bytes) {}

  void read(const PlainTextDocument& doc, std::size_t i) {
    std::string text = doc.page_text(static_cast<int>(i));
    // The page's text is kept until the job ends: it counts against the job's budget.
    if (!budget->charge(text.capacity() + sizeof(std::string))) return;
    texts[i] = std::move(text);
    read_done[i].store(true, std::memory_order_release);
  }

  void drain(const PlainTextDocument& doc) {
    for (std::size_t i = next.fetch_add(1); i < texts.size(); i = next.fetch_add(1)) {
      if (budget->over_limit()) return;
      if (!guard.allows(i)) {
        budget->note_page_over_limit(static_cast<std::uint32_t>(i + 1));
        return;
      }
      read(doc, i);
    }
  }

  // Every page read: each is cleaned in place and shown to the visitor, on as many threads as read
  // them.
  void clean_all() {
    InlineWords document;
    for (const auto& text : texts) document.add_text(text);
    const WordVocabulary* words = shared_hyphenation_words();
    std::atomic<std::size_t> next_page{0};
    auto clean_pages = [&] {
      for (std::size_t i = next_page.fetch_add(1); i < texts.size(); i = next_page.fetch_add(1)) {
        texts[i] = clean_extracted_pdf_text(texts[i], words, &document);
        if (visitor.page) visitor.page(i, texts[i]);
      }
    };
    std::vector<std::thread> cleaners;
    const unsigned extra = reader_count(texts.size()) - 1;
    for (unsigned k = 0; k < extra; ++k) {
      try {
        cleaners.emplace_back([&clean_pages, this] {
          mupdf::ScopedMemoryBudget cleaner_budget(budget);
          clean_pages();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    clean_pages();
    for (auto& t : cleaners) t.join();
  }

  std::atomic<std::size_t> next{0};
  std::vector<std::string> texts;
  std::vector<std::atomic<bool>> read_done;
  const PlainPageVisitor& visitor;
  std::shared_ptr<mupdf::MemoryBudget> budget;
  PageTextGuard guard;
};

}  // namespace

std::optional<std::size_t> truncate_after_last_eof(std::string_view bytes) {
  const std::size_t pos = bytes.rfind("%%EOF");
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t n = bytes.size();
  std::size_t e = pos + 5;
  if (e == n) return std::nullopt;
  if (bytes[e] == '\r') ++e;
  if (e < n && bytes[e] == '\n') ++e;
  if (e < n) return e;
  return std::nullopt;
}

Result<std::vector<std::string>> extract_pages_from_pdf_bytes(std::string_view bytes) {
  return extract_pages_from_pdf_bytes(bytes, PlainPageVisitor{});
}

Result<std::vector<std::string>> extract_pages_from_pdf_bytes(std::string_view bytes, const PlainPageVisitor& visitor) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return Err("Failed to extract text by pages: file too large");
  std::string failure;
  std::unique_ptr<PlainTextDocument> doc = PlainTextDocument::open(bytes, failure);
  if (!doc) return Errf("Failed to extract text by pages: {}", failure);
  if (doc->is_locked()) return Err("Failed to extract text by pages: the document is encrypted");
  const int count = doc->page_count();
  auto budget = mupdf::current_or_new_memory_budget();
  mupdf::ScopedMemoryBudget budget_scope(budget);
  PageQueue queue(count > 0 ? static_cast<std::size_t>(count) : 0, visitor, budget, bytes);
  if (visitor.start) visitor.start(queue.texts.size());
  std::vector<std::thread> readers;
  {
    // Joins the extra readers however this thread leaves the block.
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
    } join_all{readers};
    const unsigned extra = reader_count(queue.texts.size()) - 1;
    for (unsigned k = 0; k < extra; ++k) {
      try {
        readers.emplace_back([&queue, bytes]() {
          mupdf::ScopedMemoryBudget reader_budget(queue.budget);
          // A reader that fails leaves its unfinished page to the calling thread below.
          try {
            std::string ignored;
            std::unique_ptr<PlainTextDocument> own = PlainTextDocument::open(bytes, ignored);
            if (own && !own->is_locked()) queue.drain(*own);
          } catch (...) {
          }
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    queue.drain(*doc);
  }
  if (const auto over = budget->memory_error()) return Errf("Failed to extract text by pages: {}", *over);
  for (std::size_t i = 0; i < queue.texts.size(); ++i) {
    if (queue.read_done[i].load(std::memory_order_acquire)) continue;
    if (!queue.guard.allows(i)) return Errf("Failed to extract text by pages: {}", mupdf::page_memory_error(i + 1));
    queue.read(*doc, i);
    if (const auto over = budget->memory_error()) return Errf("Failed to extract text by pages: {}", *over);
  }
  queue.clean_all();
  return std::move(queue.texts);
}

Result<std::vector<std::string>> plain_text_pages(const std::string& path) {
  return plain_text_pages(path, PlainPageVisitor{});
}

Result<std::vector<std::string>> plain_text_pages(const std::string& path, const PlainPageVisitor& visitor) {
  auto bytes = utils::read_regular_file(path, UINT64_MAX);
  if (!bytes) return Errf("Failed to read PDF: {}", bytes.error());
  auto budget = mupdf::current_or_new_memory_budget();
  mupdf::ScopedMemoryBudget budget_scope(budget);
  auto first = extract_pages_from_pdf_bytes(*bytes, visitor);
  if (first) return first;
  // The prefix holds the same pages; a page past the memory limits stays past them.
  if (budget->over_limit()) return first;
  const auto cut = truncate_after_last_eof(*bytes);
  if (!cut) return first;
  auto retry = extract_pages_from_pdf_bytes(std::string_view(*bytes).substr(0, *cut), visitor);
  if (retry) return retry;
  return first;
}

}  // namespace papyrel::pdf
