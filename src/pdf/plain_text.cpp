#include "pdf/plain_text.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pdf/line_end_hyphens.h"
#include "pdf/mupdf_context.h"
#include "pdf/page_work.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_file.h"
#include "pdf/plain_page_text.h"
#include "pdf/structured_page.h"
#include "pdf/text_cleanup.h"
#include "pdf/word_vocabulary.h"
#include "pdf/worker/worker_runtime.h"
#include "utils/files.h"

namespace papyrel::pdf {

namespace {

// The engine rebuilds every font of a page's resources for each page it reads, so reading dominates
// and a long document is read by several threads at once. Pages are independent of each other; a
// document object is not safe to share, so each reader opens its own of the same file.
constexpr std::size_t kPagesPerReader = 3;
constexpr unsigned kMaxReaders = 3;
// A reader's document keeps a record of every page it has passed (about 2 KiB each, outside the
// engines' budget, in the worker's own room): a document of tens of thousands of pages is read by
// fewer readers, so that their records together stay within this.
constexpr std::size_t kReaderPageRecordBytes = 2048;
constexpr std::size_t kReadersPageRecordRoom = std::size_t{96} << 20;

unsigned reader_count(std::size_t pages) {
  const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
  const std::size_t wanted = std::max<std::size_t>(pages / kPagesPerReader, 1);
  const std::size_t room = std::max<std::size_t>(kReadersPageRecordRoom / (std::max<std::size_t>(pages, 1) * kReaderPageRecordBytes), 1);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, kMaxReaders, hardware, room}));
}

// The engine holds every character of a page while it lays the page out, so a page whose text
// layer is past the cap is refused before the engine reads it. The readers of one document share
// one object-model document of the same file, one at a time (most pages are answered from their
// content's length alone); a file the object model cannot read is left to the engine unguarded, as
// is a page it cannot count and a tree too deep for the object model to find its pages cheaply.
class PageTextGuard {
 public:
  explicit PageTextGuard(std::string path) : path_(std::move(path)) {}

  bool allows(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    open();
    if (!doc_ || !doc_->pages_mapped()) return true;
    const auto exceeds = page_text_exceeds(*doc_, static_cast<std::uint32_t>(index), mupdf::kMaxPageTextChars);
    return !exceeds || !*exceeds;
  }

  // The pages the object model finds the page tree holding, when the tree claims more (the engine
  // trusts the claim and would read pages that are not there); nothing otherwise.
  std::optional<std::size_t> pages_held_when_fewer_than_claimed() {
    std::lock_guard<std::mutex> lock(mutex_);
    open();
    if (!doc_) return std::nullopt;
    if (const auto shortfall = doc_->page_tree_shortfall()) return static_cast<std::size_t>(shortfall->found);
    return std::nullopt;
  }

 private:
  void open() {
    if (opened_) return;
    opened_ = true;
    if (auto doc = load_pdf_document(path_)) doc_.emplace(std::move(*doc));
  }

  std::string path_;
  std::mutex mutex_;
  bool opened_ = false;
  std::optional<PdfDocument> doc_;
};

// What one page is at, as its reader and the watch on it see it. Only the side that moves a page
// out of `reading` may act on it: the reader that finished it keeps its text, the watch that gave
// it up leaves it empty.
enum PageState : int { waiting = 0, reading = 1, keeping = 2, given_up = 3 };

// The readers' shared state, kept alive by every reader still running: a reader given up on a
// page may come back long after the call returned, and then touches nothing but this. The readers
// keep each page's text as the engine lays it out; the pages are cleaned once all are read, when
// the words of the whole document decide the hyphens that end their lines.
struct PlainRun {
  PlainRun(std::string path, const PlainPageVisitor& visitor, std::shared_ptr<mupdf::MemoryBudget> budget)
      : path(path), visitor(visitor), budget(std::move(budget)), guard(path) {}

  // Sizes the run for `count` pages, before any reader starts.
  void set_page_count(std::size_t count) {
    texts.assign(count, std::string());
    states = std::make_unique<std::atomic<int>[]>(count);
  }

  const std::string path;
  std::vector<std::string> texts;
  std::unique_ptr<std::atomic<int>[]> states;
  std::atomic<std::size_t> next{0};
  // The caller's, valid until the call returns; called as the pages are cleaned.
  const PlainPageVisitor& visitor;
  std::shared_ptr<mupdf::MemoryBudget> budget;
  PageTextGuard guard;

  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;           // readers the call waits for
  int given_up_pages = 0;   // readers left behind, one per page given up
};

// Reads pages from the queue until it is empty, the job is past its memory limits, or a page is
// given up on this reader (it then leaves the queue to the reader started in its place).
void drain(const std::shared_ptr<PlainRun>& run, std::unique_ptr<PlainTextDocument> doc) {
  mupdf::ScopedMemoryBudget reader_budget(run->budget);
  std::size_t current = SIZE_MAX;
  try {
    if (!doc) {
      std::string failure;
      doc = PlainTextDocument::open(run->path, failure);
    }
    if (doc && !doc->is_locked()) {
      for (std::size_t i = run->next.fetch_add(1); i < run->texts.size(); i = run->next.fetch_add(1)) {
        if (run->budget->over_limit()) break;
        current = i;
        run->states[i].store(reading);
        std::string text;
        {
          // The check of the page's text layer counts against the page's work as well.
          const PageWorkWatch watch(page_text_work_limit(), [run, i] {
            int expected = reading;
            if (!run->states[i].compare_exchange_strong(expected, given_up)) return;
            std::lock_guard lock(run->mutex);
            --run->active;
            ++run->given_up_pages;
            run->changed.notify_all();
          });
          const mupdf::PageReading reading(static_cast<std::uint32_t>(i + 1));
          if (!run->guard.allows(i) && !watch.over()) {
            run->budget->note_page_over_limit(static_cast<std::uint32_t>(i + 1));
            break;
          }
          text = doc->page_text(static_cast<int>(i));
        }
        int expected = reading;
        // Given up meanwhile: the call has moved on without this reader, which only ends.
        if (!run->states[i].compare_exchange_strong(expected, keeping)) return;
        current = SIZE_MAX;
        // The page's text is kept until the job ends: it counts against the job's budget.
        if (run->budget->charge(string_heap_bytes(text))) run->texts[i] = std::move(text);
      }
    }
  } catch (const std::bad_alloc&) {
    // The worker's memory ran out on the page: the page's memory error ends the job, whichever
    // engine meets it, rather than an empty page. One whose page was given up is no longer counted.
    if (current != SIZE_MAX && run->states[current].load() == given_up) return;
    if (current != SIZE_MAX) run->budget->note_page_over_limit(static_cast<std::uint32_t>(current + 1));
  } catch (...) {
    // A reader that fails leaves the page it held empty; the others go on. One whose page was
    // given up is no longer counted.
    if (current != SIZE_MAX && run->states[current].load() == given_up) return;
  }
  std::lock_guard lock(run->mutex);
  --run->active;
  run->changed.notify_all();
}

// Starts a reader on a thread of its own, with the document already open when there is one (else
// it opens its own).
bool start_reader(const std::shared_ptr<PlainRun>& run, std::unique_ptr<PlainTextDocument> doc = nullptr) {
  {
    std::lock_guard lock(run->mutex);
    ++run->active;
  }
  try {
    std::thread([run, doc = std::move(doc)]() mutable { drain(run, std::move(doc)); }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(run->mutex);
    --run->active;
    return false;
  }
}

// Every page read: each page the call keeps is cleaned in place and shown to the visitor, on as
// many threads as read the pages.
void clean_pages(const std::shared_ptr<PlainRun>& run, std::vector<std::string>& texts,
                 const std::vector<bool>& kept) {
  InlineWords document;
  for (const auto& text : texts) document.add_text(text);
  const WordVocabulary* words = shared_hyphenation_words();
  std::atomic<std::size_t> next_page{0};
  auto clean = [&] {
    mupdf::ScopedMemoryBudget cleaner_budget(run->budget);
    for (std::size_t i = next_page.fetch_add(1); i < texts.size(); i = next_page.fetch_add(1)) {
      if (!kept[i]) continue;
      texts[i] = clean_extracted_pdf_text(texts[i], words, &document);
      if (run->visitor.page) run->visitor.page(i, texts[i]);
    }
  };
  std::vector<std::thread> cleaners;
  const unsigned extra = reader_count(texts.size()) - 1;
  for (unsigned k = 0; k < extra; ++k) {
    try {
      cleaners.emplace_back(clean);
    } catch (const std::system_error&) {
      break;
    }
  }
  clean();
  for (auto& t : cleaners) t.join();
}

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

Result<std::vector<std::string>> extract_pages_from_pdf_file(const std::string& path, const PlainPageVisitor& visitor) {
  std::string failure;
  std::unique_ptr<PlainTextDocument> doc = PlainTextDocument::open(path, failure);
  if (!doc) return Errf("Failed to extract text by pages: {}", failure);
  if (doc->is_locked()) return Err("Failed to extract text by pages: the document is encrypted");
  std::size_t count = doc->page_count() > 0 ? static_cast<std::size_t>(doc->page_count()) : 0;
  // A file cut short (no cross-reference table that can be read or rebuilt) gives no page: it is
  // not a document.
  if (count == 0) return Errf("Failed to extract text by pages: {}", kNoPageError);
  auto budget = mupdf::current_or_new_memory_budget();
  mupdf::ScopedMemoryBudget budget_scope(budget);
  auto run = std::make_shared<PlainRun>(path, visitor, budget);
  // A page tree that claims more pages than it holds is read as the pages it holds.
  if (const auto held = run->guard.pages_held_when_fewer_than_claimed(); held && *held < count) count = *held;
  if (count == 0) return Errf("Failed to extract text by pages: {}", kNoPageError);
  run->set_page_count(count);
  if (visitor.start) visitor.start(count);

  // The readers read the pages while this thread watches them: a reader given up on a page is
  // replaced while pages are left, and the call returns once every reader it waits for is done.
  const unsigned readers = reader_count(count);
  // The first reader takes the document opened here.
  for (unsigned k = 0; k < readers; ++k)
    if (!start_reader(run, k == 0 ? std::move(doc) : nullptr) && k == 0)
      return Err("Failed to extract text by pages: no reader thread could be started");
  int given_up_seen = 0;
  {
    std::unique_lock lock(run->mutex);
    for (;;) {
      run->changed.wait(lock, [&] { return run->active == 0 || run->given_up_pages != given_up_seen; });
      const int newly = run->given_up_pages - given_up_seen;
      given_up_seen = run->given_up_pages;
      if (newly > 0) {
        lock.unlock();
        // The engine cannot be stopped inside a page: the reader left behind runs on until it ends
        // or its process does.
        worker::note_work_left_running();
        for (int k = 0; k < newly && run->next.load() < count; ++k) start_reader(run);
        lock.lock();
        continue;
      }
      if (run->active == 0) break;
    }
  }
  if (const auto over = budget->memory_error()) return Errf("Failed to extract text by pages: {}", *over);
  if (const auto refused = worker::allocation_refusal_error())
    return Errf("Failed to extract text by pages: {}", *refused);
  std::vector<std::string> texts(count);
  std::vector<bool> kept(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const int state = run->states[i].load();
    if (state == given_up) {
      worker::log_to_host(fmt::format("[pdf] engine=plain page={} pdf={} text given up after {} ms of processor "
                                      "time; the native engine's text is used",
                                      i + 1, path, page_text_work_limit().count()));
      continue;
    }
    texts[i] = std::move(run->texts[i]);
    kept[i] = true;
  }
  clean_pages(run, texts, kept);
  return texts;
}

Result<std::vector<std::string>> plain_text_pages(const std::string& path) {
  return plain_text_pages(path, PlainPageVisitor{});
}

Result<std::vector<std::string>> plain_text_pages(const std::string& path, const PlainPageVisitor& visitor) {
  // A FIFO or device is never handed to the engine (opening a FIFO waits for a writer).
  if (auto regular = utils::check_regular_file(path); !regular) return Errf("Failed to read PDF: {}", regular.error());
  if (::access(path.c_str(), R_OK) != 0) return Errf("Failed to read PDF: {}", std::strerror(errno));
  auto budget = mupdf::current_or_new_memory_budget();
  mupdf::ScopedMemoryBudget budget_scope(budget);
  // A file whose tail after its last "%%EOF" outweighs its head is read up to the cut first: the
  // engine would otherwise search all of the tail for objects, a few hundred bytes at a time.
  if (const auto cut = outweighing_tail_cut(path)) {
    if (auto head = PdfFileHead::copy(path, *cut)) {
      // A page past the memory limits in the head is past them in the whole file too.
      auto pages = extract_pages_from_pdf_file(head->path(), visitor);
      if (pages || budget->over_limit()) return pages;
    }
  }
  auto first = extract_pages_from_pdf_file(path, visitor);
  if (first) return first;
  // The head holds the same pages; a page past the memory limits stays past them.
  if (budget->over_limit()) return first;
  const auto cut = eof_cut_of_file(path);
  if (!cut) return first;
  auto head = PdfFileHead::copy(path, *cut);
  if (!head) return first;
  auto retry = extract_pages_from_pdf_file(head->path(), visitor);
  if (retry) return retry;
  return first;
}

}  // namespace papyrel::pdf
