// The abort registry of the language-model calls is the command layer's registry of stoppable
// calls (kernel/abort_registry.h); the calls of this part name its parts as their own.
#pragma once

#include "kernel/abort_registry.h"

namespace papyrel::llm {

using kernel::abort_llm_requests;
using kernel::count_llm_requests_registered;
using kernel::LlmAbortFlag;
using kernel::LlmAbortFlagPtr;
using kernel::LlmAbortGuard;
using kernel::LlmAbortRegistration;
using kernel::register_llm_abort_flag;

}  // namespace papyrel::llm
