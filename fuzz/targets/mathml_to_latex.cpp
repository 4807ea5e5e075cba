// MathML to LaTeX (the equations kept in picture alt texts) on a parsed fuzzed document.
#include <pugixml.hpp>

#include "math/mathml_to_latex.h"
#include "math/xml_names.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_mathml_to_latex(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, as_text(data, size))) return 0;
  bool deep = false;
  (void)math::mathml_to_latex(doc.document_element(), &deep);
  return 0;
}

}  // namespace papyrel::fuzz
