#include "kernel/abort_registry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace papyrel::kernel {

namespace {

struct Registry {
  std::mutex mutex;
  // Every running call's flag, by request id; an id with no running call has no entry.
  std::unordered_map<std::string, std::vector<LlmAbortFlagPtr>> flags;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::string generated_request_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("internal-{}-{}", nanos, ::getpid());
}

}  // namespace

LlmAbortGuard::LlmAbortGuard(std::string request_id, LlmAbortFlagPtr flag)
    : request_id_(std::move(request_id)), flag_(std::move(flag)) {}

LlmAbortGuard::LlmAbortGuard(LlmAbortGuard&& other) noexcept
    : request_id_(std::move(other.request_id_)), flag_(std::move(other.flag_)) {}

LlmAbortGuard::~LlmAbortGuard() {
  if (!flag_) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(request_id_);
  if (it == r.flags.end()) return;
  auto& calls = it->second;
  calls.erase(std::remove(calls.begin(), calls.end(), flag_), calls.end());
  if (calls.empty()) r.flags.erase(it);
}

LlmAbortRegistration register_llm_abort_flag(const std::optional<std::string>& request_id) {
  std::string id = request_id ? *request_id : generated_request_id();
  auto flag = std::make_shared<LlmAbortFlag>();
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.flags[id].push_back(flag);
  }
  return LlmAbortRegistration{flag, LlmAbortGuard(std::move(id), flag)};
}

void abort_llm_requests(const std::optional<std::string>& request_id) {
  std::vector<LlmAbortFlagPtr> reached;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (request_id) {
      auto it = r.flags.find(*request_id);
      if (it != r.flags.end()) reached = it->second;
    } else {
      for (auto& [id, calls] : r.flags) reached.insert(reached.end(), calls.begin(), calls.end());
    }
    for (auto& flag : reached) flag->aborted.store(true, std::memory_order_release);
  }
  // A piece that was being delivered when the flag was set finishes before the abort answers.
  for (auto& flag : reached) std::lock_guard barrier(flag->delivery);
}

std::size_t count_llm_requests_registered(const std::string& request_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(request_id);
  return it == r.flags.end() ? 0 : it->second.size();
}

}  // namespace papyrel::kernel
