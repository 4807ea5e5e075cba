// Engine contexts for this module's MuPDF users, and the memory limits of one PDF job.
//
// Every context shares one set of process-wide locks, so that independent contexts (the native
// engine under its binding, the object-model reader on any thread) may work at the same time
// without racing on MuPDF's shared resources.
//
// Every context allocates through a counting allocator charged to a `MemoryBudget`: the budget of
// the job running on the creating thread (installed with `ScopedMemoryBudget` by the PDF worker and
// handed on to the job's helper threads), or one of the context's own outside a job. An allocation
// that would take the budget past its limit is refused; the engine then fails the operation with an
// out-of-memory error, and the caller reports the page it was reading with `page_memory_error`.
// The limit is `PAPYREL_PDF_MEMORY_BUDGET_MB` (MiB, read when a budget is made), 1 GiB by default.
// Small pages with enormous text layers are stopped earlier by the per-page character cap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <mupdf/fitz.h>

namespace papyrel::pdf::mupdf {

inline constexpr const char* kMemoryBudgetVariable = "PAPYREL_PDF_MEMORY_BUDGET_MB";
inline constexpr std::size_t kDefaultMemoryBudgetBytes = std::size_t{1} << 30;

// Characters one page's text layer may hold, in either engine. Real papers stay under 20,000 a
// page; a page past this is hostile or broken and ends its job like a refused allocation.
inline constexpr std::uint64_t kMaxPageTextChars = 500000;

// "PDF page {} needs more memory than allowed" (1-based page number).
std::string page_memory_error(std::uint32_t page);
// The error of a job whose pages each fit but whose document as a whole does not.
inline constexpr const char* kDocumentMemoryError = "PDF needs more memory than allowed";

// The budget's limit: PAPYREL_PDF_MEMORY_BUDGET_MB when it holds a positive whole number of MiB,
// else the default.
std::size_t configured_memory_budget_bytes();

// Memory one job may hold in engine contexts, shared by all of them (across threads).
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit_bytes);
  ~MemoryBudget();  // gives back what the job's results were charged
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

  // Takes `bytes` from the budget; false (nothing taken) when that would pass the limit.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

  // The lowest page noted as past the memory limits; once set, the job's engines stop reading.
  // `page_need` is what the page's reader asked to hold when it was refused (0 when the page is
  // past a limit of its own, such as the characters a page may hold): a page refused asking for
  // less than half of the budget while other pages were read is the document's fault.
  void note_page_over_limit(std::uint32_t page, std::size_t page_need = 0);
  std::optional<std::uint32_t> page_over_limit() const;

  // Takes `bytes` for what the job keeps until it ends (page texts, structured pages, answers):
  // a per-page limit does not bound a document of many pages, so everything the job builds counts
  // against the same budget as the engines. A charge that does not fit takes nothing, marks the
  // document as past the limit and answers false; the job's engines then stop reading.
  bool charge(std::size_t bytes);
  // The same for memory the job holds only for a while (a page waiting to be assembled): given
  // back with release().
  bool hold(std::size_t bytes);
  void release(std::size_t bytes);
  std::size_t charged() const { return charged_.load(std::memory_order_relaxed); }
  bool document_over_limit() const { return document_over_limit_.load(std::memory_order_acquire); }

  // True once the job must stop: a page or the whole document is past the limits.
  bool over_limit() const { return document_over_limit() || page_over_limit().has_value(); }
  // The job's memory error, if any. A page noted past the limits while the job's own results and
  // the pages it holds take more than half of the budget, or refused while itself asking for less
  // than half beside other pages, is the document's fault, not the page's.
  std::optional<std::string> memory_error() const;

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::uint32_t> page_over_limit_{0};
  std::atomic<std::size_t> charged_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> document_over_limit_{false};
};

// The pages the engines of this process read at the moment (a worker runs one job at a time): a
// page refused while other pages were read beside it may have been crowded out by them, while one
// refused as the only page being read is at fault itself, however its two engines took turns.
class PageReading {
 public:
  explicit PageReading(std::uint32_t page) noexcept;
  ~PageReading();
  PageReading(const PageReading&) = delete;
  PageReading& operator=(const PageReading&) = delete;

 private:
  int slot_ = -1;
};
// The page being read when every reader reads the same one; 0 when none or several are.
// Async-signal-safe.
std::uint32_t sole_page_being_read() noexcept;

// The largest block the text of a page may ask the engine for. Fonts and text take far less; an
// inline image, which the engine decodes whole into as many samples as it claims, may ask for
// gigabytes from a few bytes.
inline constexpr std::size_t kLargestTextBlock = std::size_t{64} << 20;

// While one lives, the engine contexts used on the calling thread refuse any new block larger than
// `largest` (without counting it against the budget: the page is not short of memory, it asks for
// what it has no use for). A block that grows past it is the budget's to judge.
class ScopedBlockCap {
 public:
  explicit ScopedBlockCap(std::size_t largest) noexcept;
  ~ScopedBlockCap();
  ScopedBlockCap(const ScopedBlockCap&) = delete;
  ScopedBlockCap& operator=(const ScopedBlockCap&) = delete;
  // The largest block refused under this cap; 0 when none was.
  std::size_t largest_refused() const noexcept;

 private:
  std::size_t previous_;
  std::size_t previous_refused_;
};

// Charges `bytes` to the budget of the job running on this thread (see MemoryBudget::charge);
// true outside a job.
bool charge_job_output(std::size_t bytes);

// The budget of the job running on this thread; null outside one.
std::shared_ptr<MemoryBudget> current_memory_budget();
// The current budget, or a new one with the configured limit.
std::shared_ptr<MemoryBudget> current_or_new_memory_budget();

// Makes `budget` this thread's current budget for the scope's lifetime.
class ScopedMemoryBudget {
 public:
  explicit ScopedMemoryBudget(std::shared_ptr<MemoryBudget> budget);
  ~ScopedMemoryBudget();
  ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
  ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;

 private:
  std::shared_ptr<MemoryBudget> previous_;
};

// A new context with document handlers registered and warnings silenced, charged to the current
// budget; null when the engine cannot make one. Drop it with drop_context.
fz_context* new_context();
void drop_context(fz_context* ctx);

// The budget a context of new_context charges.
MemoryBudget& context_budget(fz_context* ctx);
// How many allocations of this context the budget refused so far.
std::uint64_t context_refusals(fz_context* ctx);
// The most this context asked to hold when the budget refused it (0 if never refused).
std::size_t context_refused_need(fz_context* ctx);

// Bytes that all live contexts of the process hold from their budgets.
std::size_t engine_bytes_in_use();

}  // namespace papyrel::pdf::mupdf
