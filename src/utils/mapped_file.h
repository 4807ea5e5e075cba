// A read-only memory map of a whole file that may shrink while it is read. Another program can
// cut a file short in place (a sync tool, a full disk); reading a mapped page past the file's new
// end makes the kernel send SIGBUS, which would end the process. Here such a page is replaced by a
// page of zeros and the mapping is marked damaged instead: the read goes on over zeros, and the
// reader checks damaged() once it has read and throws away what it read.
//
// One process-wide SIGBUS handler, installed with the first mapping, serves every mapping; a fault
// at any other address goes to the handler that was installed before it (or ends the process as
// SIGBUS always did). At most kMaxGuardedMappings mappings exist at once; mapping more fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "utils/result.h"

namespace papyrel::utils {

inline constexpr std::size_t kMaxGuardedMappings = 64;

class GuardedMapping {
 public:
  GuardedMapping();
  ~GuardedMapping();
  GuardedMapping(GuardedMapping&& other) noexcept;
  GuardedMapping& operator=(GuardedMapping&& other) noexcept;
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;

  // Maps the first `size` bytes of the open file (read only, shared). Errors: "map: {}" with the
  // system's text, "map: too many mapped files".
  static Result<GuardedMapping> map(int fd, std::size_t size);

  const char* data() const { return static_cast<const char*>(address_); }
  std::size_t size() const { return size_; }
  // True once a read met a page the file no longer has.
  bool damaged() const;

 private:
  struct State;
  void unmap();

  void* address_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace papyrel::utils
