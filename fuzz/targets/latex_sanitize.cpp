// The LaTeX sanitizer and the preview source preparation it runs in.
#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/sanitizer.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_latex_sanitize(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  (void)latex::sanitize_latex(text);
  (void)latex::repair_imported_latex(text);
  (void)latex::prepare_preview_source(text, size % 2 == 0);
  return 0;
}

}  // namespace papyrel::fuzz
