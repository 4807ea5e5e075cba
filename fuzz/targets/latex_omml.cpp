// LaTeX maths to Office Math, as the DOCX export converts each equation.
#include "fuzz_targets.h"
#include "math/latex_omml.h"

namespace papyrel::fuzz {

int fuzz_latex_omml(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  (void)math::latex_to_omml(text);
  (void)math::latex_to_omml_paragraph(text);
  return 0;
}

}  // namespace papyrel::fuzz
