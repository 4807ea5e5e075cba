#include "utils/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace papyrel::utils {

struct GuardedMapping::State {
  std::atomic<bool> damaged{false};
};

namespace {

// One mapped range, covering [begin, end); free while begin is 0. The handler reads the slots
// without a lock: a slot is filled before its mapping is read and emptied before the mapping goes.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> damaged{nullptr};
};

std::array<Slot, kMaxGuardedMappings> g_slots;
std::mutex g_slots_mutex;  // taken by mapping and unmapping, never by the handler
struct sigaction g_previous {};
std::uintptr_t g_page_size = 4096;

void pass_on(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action: with the handler gone, the faulting access happens again and ends the
  // process as it would have without this file.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (auto& slot : g_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == end || address < begin || address >= end) continue;
    // The page goes over to zeros; the access that faulted then reads them. mmap is a plain
    // system call on Linux, safe here.
    void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
    if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    if (auto* damaged = slot.damaged.load(std::memory_order_acquire)) damaged->store(true);
    return;
  }
  pass_on(signal, info, context);
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO;
    ::sigemptyset(&ours.sa_mask);
    ::sigaction(SIGBUS, &ours, &g_previous);
  });
}

}  // namespace

Result<GuardedMapping> GuardedMapping::map(int fd, std::size_t size) {
  install_handler_once();
  GuardedMapping mapping;
  mapping.state_ = std::make_unique<State>();
  if (size == 0) return mapping;
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Errf("map: {}", std::strerror(errno));
  std::lock_guard lock(g_slots_mutex);
  for (auto& slot : g_slots) {
    if (slot.begin.load() != 0) continue;
    // Begin before end (and end first when emptied): a half-filled slot never covers an address.
    slot.damaged.store(&mapping.state_->damaged, std::memory_order_release);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(address), std::memory_order_release);
    slot.end.store(reinterpret_cast<std::uintptr_t>(address) + size, std::memory_order_release);
    mapping.address_ = address;
    mapping.size_ = size;
    return mapping;
  }
  ::munmap(address, size);
  return Err("map: too many mapped files");
}

bool GuardedMapping::damaged() const { return state_ && state_->damaged.load(); }

void GuardedMapping::unmap() {
  if (address_ == nullptr) return;
  {
    std::lock_guard lock(g_slots_mutex);
    const auto begin = reinterpret_cast<std::uintptr_t>(address_);
    for (auto& slot : g_slots) {
      if (slot.begin.load() != begin) continue;
      slot.end.store(0, std::memory_order_release);
      slot.begin.store(0, std::memory_order_release);
      slot.damaged.store(nullptr, std::memory_order_release);
      break;
    }
  }
  ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

GuardedMapping::GuardedMapping() = default;

GuardedMapping::~GuardedMapping() { unmap(); }

GuardedMapping::GuardedMapping(GuardedMapping&& other) noexcept
    : address_(other.address_), size_(other.size_), state_(std::move(other.state_)) {
  other.address_ = nullptr;
  other.size_ = 0;
}

GuardedMapping& GuardedMapping::operator=(GuardedMapping&& other) noexcept {
  if (this != &other) {
    unmap();
    address_ = other.address_;
    size_ = other.size_;
    state_ = std::move(other.state_);
    other.address_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

}  // namespace papyrel::utils
