// The worker program's allocator: the C library's, wrapped so that a refused allocation is noted
// (worker_runtime.h). Under the worker's address-space limit an allocation fails instead of the
// machine running out of memory; the decoders and the second text engine allocate here, outside
// the budget the PDF engine counts, and some of them abort or fault when they are refused. The note
// lets the worker report such an end as the memory error rather than as a crash.
//
// This replaces malloc and its family in the whole program (the C library allows a program to do
// so); every call goes on to the C library's own allocator.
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

inline void* noted(void* p, std::size_t size) {
  if (p == nullptr && size != 0) papyrel::pdf::worker::note_allocation_refused();
  return p;
}

}  // namespace

void* malloc(std::size_t size) { return noted(__libc_malloc(size), size); }

void free(void* ptr) { __libc_free(ptr); }

void* calloc(std::size_t count, std::size_t size) { return noted(__libc_calloc(count, size), count * size); }

void* realloc(void* ptr, std::size_t size) { return noted(__libc_realloc(ptr, size), size); }

void* memalign(std::size_t alignment, std::size_t size) { return noted(__libc_memalign(alignment, size), size); }

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return noted(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = noted(__libc_memalign(alignment, size), size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) { return noted(__libc_valloc(size), size); }

void* pvalloc(std::size_t size) { return noted(__libc_pvalloc(size), size); }

}  // extern "C"
