/*
 * Finds a picture's description in its XML and tests whether that text is JSON carrying MathML.
 * The two steps chain: the description found by the first is the input of the second.
 */
#include "docx/import/xml/alt_text.h"

#include <nlohmann/json.hpp>

#include "math/xml_names.h"
#include "utils/text.h"
#include "utils/json_strict.h"

namespace papyrel::docx {

namespace {

std::string trimmed_attribute(pugi::xml_node node, std::string_view name) {
  const auto value = math::attribute(node, name);
  return value ? utils::trim(*value) : std::string();
}

}  // namespace

std::optional<DocxImageAltText> read_docx_image_alt_text(pugi::xml_node container) {
  std::optional<DocxImageAltText> found;
  math::for_each_element(container, true, [&](pugi::xml_node n) {
    if (!math::is_named(n, "docPr") && !math::is_named(n, "cNvPr")) return true;
    std::string descr = trimmed_attribute(n, "descr");
    // An element with only a title or a name still ends the search, with an empty descr; later
    // elements are not tried.
    if (descr.empty() && trimmed_attribute(n, "title").empty() && trimmed_attribute(n, "name").empty()) return true;
    found = DocxImageAltText{std::move(descr)};
    return false;
  });
  return found;
}

std::string unescape_alt_text_entities(std::string_view text) {
  std::string s = utils::replace_all(text, "&quot;", "\"");
  s = utils::replace_all(s, "&lt;", "<");
  s = utils::replace_all(s, "&gt;", ">");
  // Undone after the angle brackets, so "&amp;lt;" ends as "&lt;" and not as "<".
  s = utils::replace_all(s, "&amp;", "&");
  return utils::replace_all(s, "&#xA;", "\n");
}

std::optional<std::string> mathml_from_alt_text(std::string_view alt_text) {
  const std::string t = utils::trim(alt_text);
  if (t.empty() || t.find("mathml") == std::string::npos) return std::nullopt;
  const auto parsed = utils::parse_json_bounded(unescape_alt_text_entities(t));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  auto it = value.find("mathml");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  // The second unescape handles markup that was escaped twice: "&amp;lt;math" left the first pass
  // as "&lt;math" and becomes "<math" here.
  std::string mathml = unescape_alt_text_entities(it->get_ref<const std::string&>());
  if (utils::is_blank(mathml)) return std::nullopt;
  return mathml;
}

}  // namespace papyrel::docx
