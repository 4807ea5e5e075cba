/*
 * Keeps one optional path behind a reader-writer lock: setting and resetting take it exclusively,
 * while the two getters share it and return copies, so a caller's path stays valid after a later
 * change.
 */
#include "utils/app_data_dir.h"

#include <mutex>
#include <shared_mutex>

namespace papyrel::utils {
namespace {
std::shared_mutex g_mutex;
std::optional<std::filesystem::path> g_dir;
}  // namespace

void set_app_data_dir(std::filesystem::path dir) {
  std::unique_lock lock(g_mutex);
  g_dir = std::move(dir);
}

Result<std::filesystem::path> get_app_data_dir() {
  std::shared_lock lock(g_mutex);
  if (!g_dir) return Err("App data directory not set");
  return *g_dir;
}

std::optional<std::filesystem::path> app_data_dir_if_set() {
  std::shared_lock lock(g_mutex);
  return g_dir;
}

void reset_app_data_dir_for_tests() {
  std::unique_lock lock(g_mutex);
  g_dir.reset();
}

}  // namespace papyrel::utils
