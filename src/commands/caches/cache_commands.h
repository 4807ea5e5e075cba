// Commands over the small per-key caches below the app data folder: the writing search results
// cache and the writing assistant's per-document stores (src/caches/).
#pragma once

namespace papyrel::app {
class CommandRegistry;
}

namespace papyrel::commands {

void register_writing_search_cache_commands(app::CommandRegistry& r);
void register_writing_assist_store_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands
