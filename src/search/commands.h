// The search commands: semantic, hybrid, keyword and keyword-batch search, chunk context, document
// evidence and the warm-up of the selected libraries. The bodies live in
// search/search_actions.h.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::search {

void register_search_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::search
