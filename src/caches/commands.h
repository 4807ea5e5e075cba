// The commands over the small per-key caches below the app data folder: the writing search results
// cache and the writing assistant's per-document stores.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::caches {

void register_caches_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::caches
