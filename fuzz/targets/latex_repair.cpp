// The repair applied to imported LaTeX.
#include "latex/preview_fix/preview_source.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_latex_repair(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  (void)latex::repair_imported_latex(text);
  (void)latex::rebuild_preview_preamble(text);
  (void)latex::apply_literal_fixes(text);
  return 0;
}

}  // namespace papyrel::fuzz
