#include "kernel/app_handle.h"

#include <atomic>
#include <mutex>

namespace papyrel::kernel {

namespace {

class SilentHandle final : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json&) override {}
};

std::mutex g_mutex;
std::shared_ptr<AppHandle> g_handle = std::make_shared<SilentHandle>();

}  // namespace

AppHandle& app_handle() {
  std::lock_guard lock(g_mutex);
  return *g_handle;  // handles are installed once at start-up and live for the process
}

void set_app_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(g_mutex);
  // Keep the previous handle alive: a task may still hold a reference to it.
  static std::vector<std::shared_ptr<AppHandle>> retired;
  retired.push_back(g_handle);
  g_handle = std::move(handle);
}

}  // namespace papyrel::kernel
