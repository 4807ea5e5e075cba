#include "pdf/mupdf_context.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace papyrel::pdf::mupdf {

namespace {

std::mutex g_engine_locks[FZ_LOCK_MAX];

void lock_engine(void*, int lock) { g_engine_locks[lock].lock(); }
void unlock_engine(void*, int lock) { g_engine_locks[lock].unlock(); }

fz_locks_context g_locks = {nullptr, lock_engine, unlock_engine};

void ignore_message(void*, const char*) {}

std::atomic<std::size_t> g_bytes_in_use{0};

thread_local std::shared_ptr<MemoryBudget> t_current_budget;

// The pages being read, one slot a reader (0: free). More readers than slots go unseen.
constexpr int kReadingSlots = 16;
std::atomic<std::uint32_t> g_reading[kReadingSlots];

bool other_page_being_read(std::uint32_t page) {
  for (const auto& slot : g_reading) {
    const std::uint32_t reading = slot.load(std::memory_order_relaxed);
    if (reading != 0 && reading != page) return true;
  }
  return false;
}

// The allocator state of one context. The engine calls its allocator under its allocation lock
// and a context is used by one thread at a time, so the fields need no atomics; only the shared
// budget does, and it is touched once per megabyte rather than once per allocation.
struct ContextAllocator {
  std::shared_ptr<MemoryBudget> budget;
  std::size_t used = 0;      // live blocks, headers included
  std::size_t reserved = 0;  // taken from the budget
  std::uint64_t refusals = 0;
  std::size_t refused_need = 0;  // the most this context asked to hold when refused
};

// Each block starts with its size, so free and realloc know what to give back; 16 bytes keep the
// block's alignment.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kReserveStep = std::size_t{1} << 20;
// The engine's cache may hold this share of the budget (one part in so many).
constexpr std::size_t kStoreShareOfBudget = 4;

void refused(ContextAllocator& a, std::size_t extra) {
  ++a.refusals;
  a.refused_need = std::max(a.refused_need, a.used + extra);
}

bool reserve(ContextAllocator& a, std::size_t extra) {
  if (a.used + extra <= a.reserved) return true;
  const std::size_t missing = a.used + extra - a.reserved;
  const std::size_t rounded = (missing + kReserveStep - 1) / kReserveStep * kReserveStep;
  if (a.budget->take(rounded)) {
    a.reserved += rounded;
    return true;
  }
  if (rounded != missing && a.budget->take(missing)) {
    a.reserved += missing;
    return true;
  }
  refused(a, extra);
  return false;
}

void release_spare(ContextAllocator& a) {
  if (a.reserved - a.used <= 2 * kReserveStep) return;
  const std::size_t spare = a.reserved - a.used - kReserveStep;
  a.budget->give(spare);
  a.reserved -= spare;
}

std::size_t& block_size(void* block) { return *static_cast<std::size_t*>(block); }

// The largest new block the calling thread's engine work may take (ScopedBlockCap), and the
// largest it was refused. A block that grows (the text of a page gathered into one list) is left to
// the budget: the samples of a decoded image come in one new block of their whole size.
thread_local std::size_t t_largest_block = SIZE_MAX;
thread_local std::size_t t_largest_refused = 0;

bool past_block_cap(std::size_t size) {
  if (size <= t_largest_block) return false;
  t_largest_refused = std::max(t_largest_refused, size);
  return true;
}

void* counting_malloc(void* user, std::size_t size) {
  auto& a = *static_cast<ContextAllocator*>(user);
  if (size > SIZE_MAX - kHeader || past_block_cap(size)) return nullptr;
  const std::size_t total = size + kHeader;
  if (!reserve(a, total)) return nullptr;
  void* block = std::malloc(total);
  if (block == nullptr) {
    // The worker's own allocator refused it (its heap is full with what the engines' budget does
    // not count): the page met the memory limits all the same.
    refused(a, total);
    release_spare(a);
    return nullptr;
  }
  block_size(block) = size;
  a.used += total;
  return static_cast<char*>(block) + kHeader;
}

void counting_free(void* user, void* ptr) {
  if (ptr == nullptr) return;
  auto& a = *static_cast<ContextAllocator*>(user);
  void* block = static_cast<char*>(ptr) - kHeader;
  a.used -= block_size(block) + kHeader;
  std::free(block);
  release_spare(a);
}

void* counting_realloc(void* user, void* ptr, std::size_t size) {
  if (ptr == nullptr) return counting_malloc(user, size);
  if (size == 0) {
    counting_free(user, ptr);
    return nullptr;
  }
  auto& a = *static_cast<ContextAllocator*>(user);
  if (size > SIZE_MAX - kHeader) return nullptr;
  void* block = static_cast<char*>(ptr) - kHeader;
  const std::size_t old = block_size(block);
  if (size > old && !reserve(a, size - old)) return nullptr;
  void* moved = std::realloc(block, size + kHeader);
  if (moved == nullptr) {
    refused(a, size > old ? size - old : 0);
    release_spare(a);
    return nullptr;
  }
  block_size(moved) = size;
  a.used = a.used - old + size;
  release_spare(a);
  return static_cast<char*>(moved) + kHeader;
}

ContextAllocator& allocator_of(fz_context* ctx) { return *static_cast<ContextAllocator*>(ctx->alloc.user); }

}  // namespace

std::string page_memory_error(std::uint32_t page) {
  return fmt::format("PDF page {} needs more memory than allowed", page);
}

std::size_t configured_memory_budget_bytes() {
  const char* value = std::getenv(kMemoryBudgetVariable);
  if (value == nullptr || *value == '\0') return kDefaultMemoryBudgetBytes;
  errno = 0;
  char* end = nullptr;
  const unsigned long long mib = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || mib == 0 || value[0] == '-' || value[0] == '+' || mib > (SIZE_MAX >> 21))
    return kDefaultMemoryBudgetBytes;
  return static_cast<std::size_t>(mib) << 20;
}

MemoryBudget::MemoryBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}

MemoryBudget::~MemoryBudget() { g_bytes_in_use.fetch_sub(charged(), std::memory_order_relaxed); }

bool MemoryBudget::take(std::size_t bytes) {
  if (bytes > limit_) return false;
  const std::size_t before = in_use_.fetch_add(bytes, std::memory_order_relaxed);
  if (before > limit_ - bytes) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  const std::size_t now = before + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  g_bytes_in_use.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::give(std::size_t bytes) {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  g_bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryBudget::note_page_over_limit(std::uint32_t page, std::size_t page_need) {
  // Decided when it happens: once the pages are released the reason is gone. A page is only at
  // fault when it needed most of the budget itself; a refusal a smaller page met because other
  // pages, engines and results held the rest is the document's.
  if (charged() + held_.load(std::memory_order_relaxed) > limit_ / 2 ||
      (page_need != 0 && page_need <= limit_ / 2 && other_page_being_read(page)))
    document_over_limit_.store(true, std::memory_order_release);
  std::uint32_t noted = page_over_limit_.load(std::memory_order_relaxed);
  while ((noted == 0 || page < noted) &&
         !page_over_limit_.compare_exchange_weak(noted, page, std::memory_order_acq_rel)) {
  }
}

std::optional<std::uint32_t> MemoryBudget::page_over_limit() const {
  const std::uint32_t page = page_over_limit_.load(std::memory_order_acquire);
  if (page == 0) return std::nullopt;
  return page;
}

bool MemoryBudget::charge(std::size_t bytes) {
  if (document_over_limit()) return false;
  if (!take(bytes)) {
    document_over_limit_.store(true, std::memory_order_release);
    return false;
  }
  charged_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

bool MemoryBudget::hold(std::size_t bytes) {
  if (document_over_limit()) return false;
  if (!take(bytes)) {
    document_over_limit_.store(true, std::memory_order_release);
    return false;
  }
  held_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::release(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  give(bytes);
}

std::optional<std::string> MemoryBudget::memory_error() const {
  if (document_over_limit()) return std::string(kDocumentMemoryError);
  const auto page = page_over_limit();
  if (!page) return std::nullopt;
  return page_memory_error(*page);
}

PageReading::PageReading(std::uint32_t page) noexcept {
  for (int k = 0; k < kReadingSlots && page != 0; ++k) {
    std::uint32_t free = 0;
    if (g_reading[k].compare_exchange_strong(free, page, std::memory_order_relaxed)) {
      slot_ = k;
      return;
    }
  }
}

PageReading::~PageReading() {
  if (slot_ >= 0) g_reading[slot_].store(0, std::memory_order_relaxed);
}

std::uint32_t sole_page_being_read() noexcept {
  std::uint32_t sole = 0;
  for (const auto& slot : g_reading) {
    const std::uint32_t reading = slot.load(std::memory_order_relaxed);
    if (reading == 0 || reading == sole) continue;
    if (sole != 0) return 0;
    sole = reading;
  }
  return sole;
}

ScopedBlockCap::ScopedBlockCap(std::size_t largest) noexcept
    : previous_(std::exchange(t_largest_block, largest)), previous_refused_(std::exchange(t_largest_refused, 0)) {}

ScopedBlockCap::~ScopedBlockCap() {
  t_largest_block = previous_;
  t_largest_refused = previous_refused_;
}

std::size_t ScopedBlockCap::largest_refused() const noexcept { return t_largest_refused; }

bool charge_job_output(std::size_t bytes) {
  if (!t_current_budget) return true;
  return t_current_budget->charge(bytes);
}

std::shared_ptr<MemoryBudget> current_memory_budget() { return t_current_budget; }

std::shared_ptr<MemoryBudget> current_or_new_memory_budget() {
  if (t_current_budget) return t_current_budget;
  return std::make_shared<MemoryBudget>(configured_memory_budget_bytes());
}

ScopedMemoryBudget::ScopedMemoryBudget(std::shared_ptr<MemoryBudget> budget)
    : previous_(std::exchange(t_current_budget, std::move(budget))) {}

ScopedMemoryBudget::~ScopedMemoryBudget() { t_current_budget = std::move(previous_); }

fz_context* new_context() {
  auto* allocator = new ContextAllocator{current_or_new_memory_budget()};
  const fz_alloc_context alloc = {allocator, counting_malloc, counting_realloc, counting_free};
  // The engine's cache (fonts, images, parsed objects) gives memory back on its own before it
  // reaches a quarter of the budget, rather than when the budget refuses: a page that shows a
  // thousand fonts one after another needs only the few in use, on every run alike.
  const std::size_t store = std::min<std::size_t>(FZ_STORE_DEFAULT, allocator->budget->limit() / kStoreShareOfBudget);
  fz_context* ctx = fz_new_context(&alloc, &g_locks, store);
  if (ctx == nullptr) {
    allocator->budget->give(allocator->reserved);
    delete allocator;
    return nullptr;
  }
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) {
    drop_context(ctx);
    return nullptr;
  }
  return ctx;
}

void drop_context(fz_context* ctx) {
  if (ctx == nullptr) return;
  ContextAllocator* allocator = &allocator_of(ctx);
  fz_drop_context(ctx);
  allocator->budget->give(allocator->reserved);
  delete allocator;
}

MemoryBudget& context_budget(fz_context* ctx) { return *allocator_of(ctx).budget; }

std::uint64_t context_refusals(fz_context* ctx) { return allocator_of(ctx).refusals; }

std::size_t context_refused_need(fz_context* ctx) { return allocator_of(ctx).refused_need; }

std::size_t engine_bytes_in_use() { return g_bytes_in_use.load(std::memory_order_relaxed); }

}  // namespace papyrel::pdf::mupdf
