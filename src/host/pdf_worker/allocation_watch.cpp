// The worker program's allocator: the C library's, wrapped so that the heap the process holds is
// counted and kept under the job's limit (worker_runtime.h: set_heap_limit), and a refused
// allocation is noted. The engines' own budget counts only what they allocate through their
// contexts; the decoders and the second text engine allocate here, and it is this count that
// bounds the worker's real memory the same way on every machine. Some libraries abort or fault
// when they are refused; the note lets the worker report such an end as the memory error rather
// than as a crash.
//
// A block counts with the size the C library gave it (malloc_usable_size), so what is counted is
// what is held. This replaces malloc and its family in the whole program (the C library allows a
// program to do so); every call goes on to the C library's own allocator.
#include <malloc.h>

#include <cerrno>
#include <cstddef>

#include "pdf/worker/worker_runtime.h"

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* ptr);

namespace {

namespace worker = papyrel::pdf::worker;

// Counts a new block, or gives it back and refuses when it does not fit.
inline void* counted(void* p, std::size_t size) {
  if (p == nullptr) {
    if (size != 0) worker::note_allocation_refused();
    return nullptr;
  }
  if (!worker::heap_take(malloc_usable_size(p))) {
    __libc_free(p);
    worker::note_allocation_refused();
    errno = ENOMEM;
    return nullptr;
  }
  return p;
}

}  // namespace

void* malloc(std::size_t size) { return counted(__libc_malloc(size), size); }

void free(void* ptr) {
  if (ptr == nullptr) return;
  worker::heap_give(malloc_usable_size(ptr));
  __libc_free(ptr);
}

void* calloc(std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return counted(__libc_calloc(count, size), total);
}

void* realloc(void* ptr, std::size_t size) {
  if (ptr == nullptr) return malloc(size);
  if (size == 0) {
    free(ptr);
    return nullptr;
  }
  const std::size_t old = malloc_usable_size(ptr);
  // Growth is taken before the block moves, so a refusal leaves the old block as it was.
  const std::size_t growth = size > old ? size - old : 0;
  if (growth != 0 && !worker::heap_take(growth)) {
    worker::note_allocation_refused();
    errno = ENOMEM;
    return nullptr;
  }
  void* moved = __libc_realloc(ptr, size);
  if (moved == nullptr) {
    worker::heap_give(growth);
    worker::note_allocation_refused();
    return nullptr;
  }
  // Settle the count to the size the new block really has.
  const std::size_t now = malloc_usable_size(moved);
  const std::size_t counted_now = old + growth;
  if (now > counted_now) worker::heap_force(now - counted_now);
  if (now < counted_now) worker::heap_give(counted_now - now);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size), size); }

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = counted(__libc_memalign(alignment, size), size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) { return counted(__libc_valloc(size), size); }

void* pvalloc(std::size_t size) { return counted(__libc_pvalloc(size), size); }

}  // extern "C"
