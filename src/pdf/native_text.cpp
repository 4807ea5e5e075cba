#include "pdf/native_text.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "pdf/mupdf_context.h"
#include "pdf/page_work.h"
#include "pdf/plain_text.h"
#include "pdf/text_assembly.h"
#include "pdf/text_quality.h"
#include "pdf/worker/worker_runtime.h"
#include "utils/text.h"

namespace papyrel::pdf {

PageChar page_char_from_box(char32_t ch, std::int32_t index, const PdfiumCharBox& box, float width, float height) {
  const double left = std::min(box.left, box.right);
  const double right = std::max(box.left, box.right);
  const double top = std::max(box.top, box.bottom);
  const double bottom = std::min(box.top, box.bottom);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  PageChar c;
  c.ch = ch;
  c.index = index;
  c.x0 = left / w;
  c.x1 = right / w;
  c.y0 = (h - top) / h;
  c.y1 = (h - bottom) / h;
  c.height = std::fabs(c.y1 - c.y0);
  c.cx = (c.x0 + c.x1) / 2.0;
  c.cy = (c.y0 + c.y1) / 2.0;
  return c;
}

std::string char_font_name(const PdfiumTextPage& text_page, int index) {
  std::string_view name = text_page.get_font_name(index);
  if (!text_page.font_name_is_valid_utf8(index)) return {};
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  return std::string(name);
}

float char_font_size(const PdfiumTextPage& text_page, int index) {
  const float size = text_page.get_font_size(index);
  const auto matrix = text_page.get_matrix(index);
  if (!matrix) return 0.0f;
  return size * matrix->d;
}

std::optional<PageChar> filter_upright_char(const PdfiumTextPage& text_page, int index, float width, float height) {
  char32_t ch;
  if (text_page.is_hyphen(index) == 1) {
    ch = U'-';
  } else {
    const std::uint32_t code = text_page.get_unicode(index);
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
    ch = static_cast<char32_t>(code);
  }
  if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return std::nullopt;

  const double angle = text_page.get_char_angle(index);
  if (angle == -1.0) return std::nullopt;
  float d = std::fmod(static_cast<float>(angle) * 57.29578f, 180.0f);
  if (d < 0) d += 180.0f;
  if (!(d <= 5.0f || d >= 175.0f)) return std::nullopt;

  const auto box = text_page.get_loose_char_box(index);
  if (!box) return std::nullopt;
  PageChar c = page_char_from_box(ch, index, *box, width, height);
  c.font_name = char_font_name(text_page, index);
  c.font_size = char_font_size(text_page, index);
  return c;
}

std::vector<PageChar> read_page_chars(const PdfiumTextPage& text_page, float width, float height) {
  std::vector<PageChar> chars;
  if (!(width > 0.0f) || !(height > 0.0f)) return chars;
  const int n = text_page.count_chars();
  if (n <= 0) return chars;
  chars.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    if (auto c = filter_upright_char(text_page, i, width, height)) chars.push_back(std::move(*c));
  return chars;
}

namespace {

template <class Char>
void append_text_char(std::vector<TextChar>& out, Char&& c) {
  TextChar t;
  t.ch = c.ch;
  t.index = c.index;
  const double w = c.x1 - c.x0;
  const double h = c.y1 - c.y0;
  t.bbox = BBox{c.x0, c.y0, std::isnan(w) ? 0.0 : std::max(w, 0.0), std::isnan(h) ? 0.0 : std::max(h, 0.0)};
  if (!c.font_name.empty()) {
    if constexpr (std::is_const_v<std::remove_reference_t<Char>> || std::is_lvalue_reference_v<Char>) {
      t.font_name = c.font_name;
    } else {
      t.font_name = std::move(c.font_name);
    }
  }
  if (c.font_size > 0.0f) t.font_size = c.font_size;
  t.source_type = TextSourceType::native;
  out.push_back(std::move(t));
}

}  // namespace

std::vector<TextChar> to_text_chars(const std::vector<PageChar>& chars) {
  std::vector<TextChar> out;
  out.reserve(chars.size());
  for (const auto& c : chars) append_text_char(out, c);
  return out;
}

std::vector<TextChar> to_text_chars(std::vector<PageChar>&& chars) {
  std::vector<TextChar> out;
  out.reserve(chars.size());
  for (auto& c : chars) append_text_char(out, std::move(c));
  return out;
}

namespace {

// One page's text layer as read from the engine, waiting for assembly.
struct ReadPage {
  std::uint32_t number = 0;
  float width = 0.0f;
  float height = 0.0f;
  PdfiumTextPage text;
};

StructuredPage assemble_native_page(const ReadPage& read, bool texts_only) {
  const float width = read.width;
  const float height = read.height;
  // read_page_chars and to_text_chars in one pass, without the intermediate list.
  std::vector<TextChar> chars;
  const int count = read.text.count_chars();
  if (width > 0.0f && height > 0.0f && count > 0) {
    chars.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      if (auto c = filter_upright_char(read.text, i, width, height)) append_text_char(chars, std::move(*c));
  }
  StructuredPage built = page_from_text_chars(read.number, width, height, TextSourceType::native, std::move(chars));
  if (built.quality_score < 0.25f) {
    const std::string plain = read.text.get_bounded_text(0.0f, height, width, 0.0f);
    if (count_visible_chars(plain) >= 8) {
      built = page_from_plain_text(read.number, plain, TextSourceType::native);
      built.width = width;
      built.height = height;
    }
  }
  if (!texts_only) return built;
  // The tree and the characters are dropped here, off the reading thread.
  StructuredPage kept;
  kept.page = built.page;
  kept.width = built.width;
  kept.height = built.height;
  kept.text = std::move(built.text);
  kept.line_end_joins = std::move(built.line_end_joins);
  kept.source_type = built.source_type;
  kept.quality_score = built.quality_score;
  return kept;
}

// Assembly needs nothing of the engine, so it runs on a thread of its own while the engine reads
// the next pages: the engine lock is held only as long as reading takes.
class PageAssembler {
 public:
  PageAssembler(std::size_t count, bool texts_only)
      : pages_(count), texts_only_(texts_only), budget_(mupdf::current_memory_budget()) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: pages are assembled as they are read.
    }
  }

  PageAssembler(const PageAssembler&) = delete;
  PageAssembler& operator=(const PageAssembler&) = delete;

  ~PageAssembler() { finish(); }

  void add(std::size_t slot, ReadPage read) {
    // A read page holds every character of the page, and assembling it as much again: that counts
    // against the job's budget until the page is assembled.
    const std::size_t held = static_cast<std::size_t>(std::max(read.text.count_chars(), 0)) *
                             (sizeof(PdfiumTextPage::Char) + sizeof(PageChar) + sizeof(TextChar));
    if (budget_ && !budget_->hold(held)) return;
    if (!worker_.joinable()) {
      keep(slot, assemble_native_page(read, texts_only_));
      if (budget_) budget_->release(held);
      return;
    }
    {
      // The reader waits rather than let pages pile up while assembly is slower, so the queue's
      // memory stays that of a few pages.
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return queue_.size() < kMaxQueuedPages; });
      queue_.push_back(Queued{slot, std::move(read), held});
    }
    ready_.notify_one();
  }

  // Waits for every page added so far; rethrows what assembly threw.
  std::vector<StructuredPage> take() {
    finish();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(pages_);
  }

  // Drops the pages not yet assembled, so that a failed extraction gives up the engine promptly;
  // rethrows what assembly already threw.
  void abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& item : queue_)
        if (budget_) budget_->release(item.held);
      queue_.clear();
    }
    room_.notify_all();
    finish();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void finish() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      {
        Queued item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        room_.notify_all();
        if (!failure_) {
          try {
            keep(item.slot, assemble_native_page(item.read, texts_only_));
          } catch (...) {
            failure_ = std::current_exception();
          }
        }
        if (budget_) budget_->release(item.held);
      }  // the read page is freed before the lock is taken again
      lock.lock();
    }
  }

  // Keeps an assembled page when the job's budget has room for it; a page that does not fit marks
  // the document as past the limit, which stops the reader.
  void keep(std::size_t slot, StructuredPage page) {
    if (budget_ && !budget_->charge(structured_page_bytes(page))) return;
    pages_[slot] = std::move(page);
  }

  static constexpr std::size_t kMaxQueuedPages = 2;

  std::vector<StructuredPage> pages_;
  const bool texts_only_;
  std::shared_ptr<mupdf::MemoryBudget> budget_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  struct Queued {
    std::size_t slot = 0;
    ReadPage read;
    std::size_t held = 0;  // taken from the budget while the page waits and is assembled
  };
  std::deque<Queued> queue_;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

Result<std::vector<StructuredPage>> read_native_pages(const PdfiumBinding& pdfium, const std::string& path,
                                                      bool texts_only) {
  auto doc = pdfium.load_document(path);
  if (!doc) return Errf("pdfium load: {}", doc.error());
  const std::uint32_t count = doc->page_count();
  if (count == 0) return Errf("pdfium load: {}", kNoPageError);
  PageAssembler assembler(count, texts_only);
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t p = j + 1;
    // A page or a document past the memory limits ends the job, whichever engine met it first.
    if (const auto over = pdfium.memory_error()) {
      assembler.abandon();
      return Err(*over);
    }
    const mupdf::PageReading reading(p);
    auto page = doc->load_page(j);
    if (!page) {
      assembler.abandon();
      if (const auto over = pdfium.memory_error()) return Err(*over);
      return Errf("pdfium page {}: {}", p, page.error());
    }
    ReadPage read;
    read.number = p;
    read.width = page->width();
    read.height = page->height();
    auto text_page = page->load_text_page();
    if (!text_page) {
      assembler.abandon();
      if (const auto over = pdfium.memory_error()) return Err(*over);
      return Errf("pdfium page text {}: {}", p, text_page.error());
    }
    if (const auto& why = text_page->given_up())
      worker::log_to_host(
          fmt::format("[pdf] engine=native page={} pdf={} text given up {}; the second engine's text is used", p, path, *why));
    read.text = std::move(*text_page);
    assembler.add(j, std::move(read));
  }
  auto pages = assembler.take();
  if (const auto over = pdfium.memory_error()) return Err(*over);
  // Hyphens that end lines are decided on the whole document's words.
  redecide_hyphens_on_document_words(pages);
  return pages;
}

}  // namespace

Result<std::vector<StructuredPage>> extract_native_pdfium_pages(const PdfiumBinding& pdfium, const std::string& path) {
  return read_native_pages(pdfium, path, false);
}

Result<std::vector<StructuredPage>> extract_native_page_texts(const PdfiumBinding& pdfium, const std::string& path) {
  return read_native_pages(pdfium, path, true);
}

}  // namespace papyrel::pdf
