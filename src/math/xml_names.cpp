/*
 * Turns XML text into a pugixml tree whose element names carry a fixed prefix per namespace, then
 * answers questions about names, attributes and text on that tree. parse_ooxml_text has to come
 * first: the namespace tests read the prefix in the element's name and do not look at xmlns
 * declarations again. The walks climb back through parent links instead of recursing, so their
 * stack use does not grow with nesting. Views handed out point into the document and hold as long
 * as the name or value behind them is unchanged.
 */
#include "math/xml_names.h"

#include <string>
#include <vector>

#include "utils/text.h"

namespace papyrel::math {

namespace {

// parse_doctype turns a document type declaration into a node; without it the parser would skip
// the declaration and parse_ooxml_text could not reject it. parse_ws_pcdata keeps text that is
// nothing but white space, such as a run holding one space.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments |
                                   pugi::parse_pi | pugi::parse_doctype;

XmlNs classify_namespace(std::string_view uri) {
  if (uri.empty()) return XmlNs::None;
  if (uri == "http://schemas.openxmlformats.org/wordprocessingml/2006/main" ||
      uri == "http://purl.oclc.org/ooxml/wordprocessingml/main")
    return XmlNs::Word;
  if (uri == "http://schemas.openxmlformats.org/officeDocument/2006/math" ||
      uri == "http://purl.oclc.org/ooxml/officeDocument/math")
    return XmlNs::Math;
  if (uri == "http://www.w3.org/1998/Math/MathML") return XmlNs::MathMl;
  if (uri == "http://purl.org/dc/elements/1.1/") return XmlNs::DublinCore;
  if (uri == "http://purl.org/dc/terms/") return XmlNs::DcTerms;
  return XmlNs::Other;
}

// The colon is part of the result, so it can be compared and prepended as it stands. The prefixes
// must match the ones element_ns tests.
std::string_view canonical_prefix(XmlNs ns) {
  switch (ns) {
    case XmlNs::None: return "";
    case XmlNs::Word: return "w:";
    case XmlNs::Math: return "m:";
    case XmlNs::MathMl: return "mml:";
    case XmlNs::DublinCore: return "dc:";
    case XmlNs::DcTerms: return "dcterms:";
    case XmlNs::Other: return "x:";
  }
  return "x:";
}

bool is_text_node(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

bool is_namespace_declaration(std::string_view name) {
  return name == "xmlns" || name.substr(0, 6) == "xmlns:";
}

// The namespace bindings in scope while walking down the tree; each entry is dropped when the
// element that declared it is left.
class NamespaceScope {
 public:
  void enter(pugi::xml_node element) {
    for (auto a = element.first_attribute(); a; a = a.next_attribute()) {
      std::string_view name = a.name();
      if (name == "xmlns") {
        bindings_.push_back({"", classify_namespace(a.value()), element});
      } else if (name.substr(0, 6) == "xmlns:") {
        bindings_.push_back({name.substr(6), classify_namespace(a.value()), element});
      }
    }
  }
  // Bindings are pushed in document order, so those of the element being left sit at the back; an
  // element that declared nothing pops nothing.
  void leave(pugi::xml_node element) {
    while (!bindings_.empty() && bindings_.back().owner == element) bindings_.pop_back();
  }
  XmlNs resolve(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->prefix == prefix) return it->ns;
    return prefix.empty() ? XmlNs::None : XmlNs::Other;  // an undeclared prefix names no known namespace
  }

 private:
  struct Binding {
    // Points into the attribute's name inside the document, which holds because the walk renames
    // elements and leaves attributes alone.
    std::string_view prefix;
    XmlNs ns;
    pugi::xml_node owner;
  };
  std::vector<Binding> bindings_;
};

void canonicalize_element(pugi::xml_node element, const NamespaceScope& scope, std::string& scratch) {
  std::string_view name = element.name();
  std::string_view prefix;
  std::string_view local = name;
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
  }
  const std::string_view canonical = canonical_prefix(scope.resolve(prefix));
  // Skips the rename when the name is already canonical. The length test matters for the empty
  // canonical prefix, which would otherwise count as the start of any name. With "w" bound to
  // Word, "w:p" stays; an unprefixed "p" in a Word default namespace becomes "w:p".
  if (prefix.size() + (prefix.empty() ? 0 : 1) == canonical.size() && name.substr(0, canonical.size()) == canonical)
    return;
  scratch.assign(canonical);
  scratch.append(local);
  element.set_name(scratch.c_str());
}

// One pass over the whole tree, without recursion.
void resolve_namespaces(pugi::xml_document& doc) {
  NamespaceScope scope;
  std::string scratch;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      // Declarations are collected before the element's own name is resolved, since an element may
      // use a prefix that it declares itself.
      scope.enter(node);
      canonicalize_element(node, scope, scratch);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
    }
    // Reached when the node has no children to enter or its subtree is finished. An element is
    // left before the step to its sibling, so its declarations do not reach that sibling.
    while (node) {
      if (node.type() == pugi::node_element) scope.leave(node);
      if (node.next_sibling()) {
        node = node.next_sibling();
        break;
      }
      node = node.parent();
      if (node.type() == pugi::node_document) node = pugi::xml_node();
    }
  }
}

// A character reference may name a surrogate, which the parser writes out as bytes that are not
// UTF-8; such text is repaired (U+FFFD) so that nothing downstream meets invalid text.
void repair_character_references(pugi::xml_document& doc) {
  for (auto node = doc.first_child(); node;) {
    if (is_text_node(node) && !utils::is_valid_utf8(node.value())) node.set_value(utils::to_valid_utf8(node.value()).c_str());
    for (auto a = node.first_attribute(); a; a = a.next_attribute())
      if (!utils::is_valid_utf8(a.value())) a.set_value(utils::to_valid_utf8(a.value()).c_str());
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
}

}  // namespace

Status parse_ooxml_text(pugi::xml_document& doc, std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  doc.reset();
  const auto result = doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) return Errf("{} at offset {}", result.description(), result.offset);
  for (auto child = doc.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      doc.reset();
      return Err("document type declaration is not allowed");
    }
  }
  resolve_namespaces(doc);
  // The extra walk is paid for only when the source contains "&#", with which a character
  // reference begins.
  if (text.find("&#") != std::string_view::npos) repair_character_references(doc);
  return Ok();
}

XmlNs element_ns(pugi::xml_node node) {
  if (node.type() != pugi::node_element) return XmlNs::None;
  std::string_view name = node.name();
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return XmlNs::None;
  const std::string_view prefix = name.substr(0, colon);
  if (prefix == "w") return XmlNs::Word;
  if (prefix == "m") return XmlNs::Math;
  if (prefix == "mml") return XmlNs::MathMl;
  if (prefix == "dc") return XmlNs::DublinCore;
  if (prefix == "dcterms") return XmlNs::DcTerms;
  return XmlNs::Other;
}

std::string_view local_name(pugi::xml_node node) {
  if (node.type() != pugi::node_element) return {};
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_element(pugi::xml_node node) { return node.type() == pugi::node_element; }

bool is_named(pugi::xml_node node, std::string_view local) {
  return is_element(node) && local_name(node) == local;
}

namespace {
// The length test comes first so that name[0] and name[1] exist: "m:oMath" is 7 bytes, 5 for the
// local name and 2 for the prefix.
bool has_canonical_name(pugi::xml_node node, char prefix, std::string_view local) {
  std::string_view name = node.name();
  return name.size() == local.size() + 2 && name[0] == prefix && name[1] == ':' && name.substr(2) == local;
}
}  // namespace

bool is_word_element(pugi::xml_node node, std::string_view local) {
  return is_element(node) && has_canonical_name(node, 'w', local);
}

bool is_math_element(pugi::xml_node node, std::string_view local) {
  return is_element(node) && has_canonical_name(node, 'm', local);
}

std::optional<std::string_view> attribute(pugi::xml_node node, std::string_view local) {
  for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    // Without this, asking for "w" could return the URI of xmlns:w.
    if (is_namespace_declaration(name)) continue;
    const auto colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::string_view first_text(pugi::xml_node node) {
  auto child = node.first_child();
  // Comments are kept as nodes, so an element that starts with a comment gives empty text even
  // when text follows.
  if (!child || !is_text_node(child)) return {};
  return child.value();
}

pugi::xml_node first_word_child(pugi::xml_node node, std::string_view local) {
  return first_child_where(node, [&](pugi::xml_node c) { return is_word_element(c, local); });
}

pugi::xml_node first_math_child(pugi::xml_node node, std::string_view local) {
  return first_child_where(node, [&](pugi::xml_node c) { return is_math_element(c, local); });
}

pugi::xml_node next_in_subtree(pugi::xml_node node, pugi::xml_node root) {
  for (auto child = node.first_child(); child; child = child.next_sibling())
    if (is_element(child)) return child;
  // No child element, so climb until a later element sibling turns up. The loop stops at root
  // before looking at root's own siblings; node must therefore be root or lie below it.
  while (node && node != root) {
    for (auto sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling())
      if (is_element(sibling)) return sibling;
    node = node.parent();
  }
  return {};
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot wrap however long the input. 4294967295 is accepted, 4294967296 is
    // not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string subtree_text(pugi::xml_node root, std::string_view text_local, XmlNs ns) {
  std::string out;
  if (text_local.empty()) {
    // Every text node below root, in document order, without recursion.
    for (auto node = root.first_child(); node;) {
      if (is_text_node(node)) out += node.value();
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node && node != root && !node.next_sibling()) node = node.parent();
      // Climbing back to root ends the walk, so text after root is not taken.
      node = (node && node != root) ? node.next_sibling() : pugi::xml_node();
    }
    return out;
  }
  for_each_element(root, true, [&](pugi::xml_node n) {
    // Takes the leading text nodes of a match and stops at its first child of another kind.
    if (local_name(n) == text_local && element_ns(n) == ns)
      for (auto c = n.first_child(); c && is_text_node(c); c = c.next_sibling()) out += c.value();
    return true;
  });
  return out;
}

}  // namespace papyrel::math
