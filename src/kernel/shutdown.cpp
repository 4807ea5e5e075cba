/*
 * Keeps one atomic flag; a thread that reads it raised also sees what was written before the
 * raise.
 */
#include "kernel/shutdown.h"

#include <atomic>

namespace papyrel::kernel {

namespace {
std::atomic<bool> g_shutdown{false};
}

void request_shutdown() { g_shutdown.store(true, std::memory_order_release); }

bool shutdown_requested() { return g_shutdown.load(std::memory_order_acquire); }

}  // namespace papyrel::kernel
