// Reading parsed Office Open XML parts (pugixml underneath) by namespace, as the DOCX reader and the
// maths converters need it: WordprocessingML and Office Math elements are recognised in both their
// Transitional and Strict namespaces, MathML in its own, attributes by their local name whatever
// their prefix.
//
// pugixml does not resolve namespaces, so `parse_ooxml_text` does it once after parsing: every
// element is renamed to a canonical prefix of its resolved namespace ("w:" WordprocessingML, "m:"
// Office Math, "mml:" MathML, "dc:"/"dcterms:" core properties, "x:" any other, no prefix for no
// namespace), whatever prefix the source used. The element tests below then compare names only.
// A document type declaration makes a part malformed; entities other than the five predefined ones
// and character references are never expanded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "utils/result.h"

namespace papyrel::math {

enum class XmlNs { None, Word, Math, MathMl, DublinCore, DcTerms, Other };

// Parses `text` into `doc` and resolves namespaces. The error is the parser's description ("Error
// parsing element attribute at offset 12", "document type declaration is not allowed").
Status parse_ooxml_text(pugi::xml_document& doc, std::string_view text);

XmlNs element_ns(pugi::xml_node node);
// The element's name without its prefix; empty for a node that is not an element.
std::string_view local_name(pugi::xml_node node);

bool is_element(pugi::xml_node node);
// An element with this local name in any namespace.
bool is_named(pugi::xml_node node, std::string_view local);
// An element with this local name in the WordprocessingML namespace (Transitional or Strict).
bool is_word_element(pugi::xml_node node, std::string_view local);
// An element with this local name in the Office Math namespace (Transitional or Strict).
bool is_math_element(pugi::xml_node node, std::string_view local);

// The first attribute whose local name is `local` (namespace declarations are not attributes).
std::optional<std::string_view> attribute(pugi::xml_node node, std::string_view local);

// The text of the node's first child when that child is text (character data or a CDATA section);
// empty otherwise.
std::string_view first_text(pugi::xml_node node);

// The first child element for which `match` holds; an empty node when none does.
template <class Pred>
pugi::xml_node first_child_where(pugi::xml_node node, Pred match) {
  for (auto child = node.first_child(); child; child = child.next_sibling())
    if (is_element(child) && match(child)) return child;
  return {};
}
pugi::xml_node first_word_child(pugi::xml_node node, std::string_view local);
pugi::xml_node first_math_child(pugi::xml_node node, std::string_view local);

// The next element after `node` in document order (pre-order) that lies below `root`; an empty
// node at the end. Walks without recursion, so trees of any depth are safe.
pugi::xml_node next_in_subtree(pugi::xml_node node, pugi::xml_node root);

// Visits `root` (when `include_root`) and every element below it in document order, until `visit`
// returns false. Returns false when stopped.
template <class Visit>
bool for_each_element(pugi::xml_node root, bool include_root, Visit visit) {
  if (include_root && is_element(root) && !visit(root)) return false;
  for (auto n = next_in_subtree(root, root); n; n = next_in_subtree(n, root))
    if (!visit(n)) return false;
  return true;
}

// An unsigned 32-bit decimal: an optional leading "+" and one or more ASCII digits, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Recursion over element trees stops at this depth; deeper content is taken as plain text.
inline constexpr int kMaxXmlDepth = 256;
// The warning given when that happens.
inline constexpr std::string_view kDeepNestingWarning =
    "Content nested more than 256 levels deep was imported as plain text.";

// The character data of every element below `root` (inclusive) whose local name is `text_local`
// in namespace `ns`, concatenated in document order; with `text_local` empty, all character data.
std::string subtree_text(pugi::xml_node root, std::string_view text_local, XmlNs ns);

}  // namespace papyrel::math
