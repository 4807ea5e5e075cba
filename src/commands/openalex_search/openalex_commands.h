// The OpenAlex commands: the work lookup and the open-access works search.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::openalex {

void register_openalex_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::openalex
