// The commands of LaTeX: the preview compile and its cancel, the repair of imported LaTeX, and the
// four file commands that save LaTeX and PDFs where the user chooses and read or copy a cached
// preview. The bodies live in latex/latex_actions.h.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::latex {

void register_latex_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::latex
