// The scholarly-service commands: the OpenAlex work lookup and open-access works search and the
// OpenAlex key's status, the PubMed searches and their status, and finding a reference manager's
// PDF folder. Each binds its arguments to the bodies and returns their answer unchanged.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::scholarly {

void register_scholarly_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::scholarly
