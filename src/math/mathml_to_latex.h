// MathML to LaTeX, for equations that a Word file carries as a picture whose alt text holds MathML.
//
// Covers the presentation elements of ordinary formulas (tokens, scripts, fractions, roots, over-
// scripts and accents, fences); any other element contributes the LaTeX of its child elements,
// text outside token elements is ignored and a missing child counts as empty text. Styles
// (`mathvariant`, mathematical alphanumeric characters) become \mathbf, \mathbb and their kind,
// and an identifier that names a known function its command. MathML written without its
// namespace reads like namespaced MathML; elements of a foreign namespace keep only the token,
// row and script rules. The conversion never fails, never glues a command word to the letters that
// follow it, and stops descending at `kMaxXmlDepth` (deeper content becomes plain text).
//
// Elements must come from a tree parsed with `parse_ooxml_text` (namespaces resolved).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

namespace papyrel::math {

// The LaTeX of a node (empty for anything but an element). `*depth_exceeded` is set when the walk
// met content nested deeper than `kMaxXmlDepth`.
std::string mathml_to_latex(pugi::xml_node node, bool* depth_exceeded = nullptr);
// Text with the LaTeX special characters escaped and a few symbols replaced.
std::string mathml_text_to_latex(std::string_view text);
// The LaTeX of the text of an `mo`.
std::string mathml_operator_to_latex(std::string_view text);
// The left and right delimiter of an `mfenced` from its "open" and "close" attributes.
std::pair<std::string, std::string> mathml_fence_delimiters(std::optional<std::string_view> open,
                                                            std::optional<std::string_view> close);

}  // namespace papyrel::math
