#include "grammar/commands.h"

#include <exception>

#include "grammar/gec_check.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::grammar {

Result<GecCheckResult> gec_check_paragraph_command(kernel::AppHandle& app, std::string text, std::string mode,
                                                   std::optional<std::string> request_id,
                                                   std::optional<std::vector<std::uint64_t>> paragraph_line_indices,
                                                   std::uint64_t generation) {
  // The mode only travels with the check for diagnostics; it does not change the suggestions.
  (void)mode;
  std::optional<GecProgressTarget> progress;
  if (std::string id = request_id ? utils::trim(*request_id) : std::string(); !id.empty()) {
    progress = grammar::GecProgressTarget{std::move(id), [&app](const GecProgressEvent& event) {
                                            try {
                                              app.emit(kGecProgressEvent, nlohmann::ordered_json(event));
                                            } catch (const std::exception&) {
                                              // A lost event does not stop the check.
                                            }
                                          }};
  }
  return utils::run_blocking_or_err("gec_check_paragraph task failed", [&]() -> Result<GecCheckResult> {
    std::uint32_t progress_seq = 0;
    return run_gec_check(text, paragraph_line_indices, std::move(progress), progress_seq, generation);
  });
}

void cancel_gec_check_command() { advance_gec_generation(); }

void register_grammar_commands(kernel::CommandRegistry& r) {
  // The newest check wins in the order the requests arrive, not the order their tasks start: the
  // generation is taken on the reading thread, where a cancel also takes its own. A request the
  // command layer refuses takes none, so it cannot cancel a running check.
  r.async("gec_check_paragraph", &gec_check_paragraph_command, kernel::with_app(), kernel::arg<std::string>("text"),
          kernel::arg<std::string>("mode"), kernel::opt<std::string>("requestId"),
          kernel::opt<std::vector<std::uint64_t>>("paragraphLineIndices"), kernel::arrival<std::uint64_t>())
      .on_arrival([](const kernel::Call& call) -> std::any {
        if (!kernel::decode_required_arg<std::string>(call, "text") ||
            !kernel::decode_required_arg<std::string>(call, "mode") ||
            !kernel::decode_optional_arg<std::string>(call, "requestId") ||
            !kernel::decode_optional_arg<std::vector<std::uint64_t>>(call, "paragraphLineIndices"))
          return {};
        return advance_gec_generation();
      });
  r.sync("cancel_gec_check", &cancel_gec_check_command);
}

}  // namespace papyrel::grammar
