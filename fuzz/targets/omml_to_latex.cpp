// Office Math to LaTeX: every oMath and oMathPara element of a parsed fuzzed part.
#include <pugixml.hpp>

#include "math/omml_to_latex.h"
#include "math/xml_names.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_omml_to_latex(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, as_text(data, size))) return 0;
  bool deep = false;
  (void)math::omml_math_to_latex(doc.document_element(), &deep);
  int converted = 0;
  // Walk the tree by hand (no recursion) and convert each maths element once.
  for (pugi::xml_node node = doc.first_child(); node && converted < 64;) {
    if (math::is_math_element(node, "oMath") || math::is_math_element(node, "oMathPara")) {
      (void)math::omml_math_to_latex(node, &deep);
      ++converted;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return 0;
}

}  // namespace papyrel::fuzz
