// The grammar-check commands: `gec_check_paragraph` runs one check on the blocking pool and
// answers its result (or "GEC check cancelled" when a newer check or a cancel superseded it), with
// "gec-check-progress" events when a request id is given; `cancel_gec_check` supersedes every
// check running at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grammar/records.h"
#include "kernel/app_handle.h"
#include "kernel/command_registry.h"
#include "utils/result.h"

namespace papyrel::grammar {

// `generation` is the check's place among the requests, taken when the request arrived
// (`papyrel::grammar::advance_gec_generation`); a newer request or a cancel supersedes it.
Result<papyrel::grammar::GecCheckResult> gec_check_paragraph_command(
    kernel::AppHandle& app, std::string text, std::string mode, std::optional<std::string> request_id,
    std::optional<std::vector<std::uint64_t>> paragraph_line_indices, std::uint64_t generation);

void cancel_gec_check_command();

void register_grammar_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::grammar
