// Reading of an efetch reply (a PubMed article set in XML) into article records. The reading is
// shallow: each field is the text of the first element of a given name in a given part of the
// article, with a few fallbacks; an article without an identifier or a title is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "scholarly/scholarly_common.h"
#include "utils/result.h"

namespace papyrel::scholarly {

using scholarly::CitationAuthor;

struct PubmedArticleMetadata {
  std::string pmid;
  std::string title;
  std::optional<std::string> abstract;
  std::optional<std::string> journal;
  std::optional<std::int32_t> publication_year;
  std::vector<CitationAuthor> authors;
  std::optional<std::string> doi;
  std::optional<std::string> pmcid;
  std::optional<std::string> pdf_url;
  std::vector<std::string> mesh_terms;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
};
// Every member written, absent ones as null.
void to_json(nlohmann::ordered_json& j, const PubmedArticleMetadata& article);

// The articles in document order, or "PubMed XML parse: {}".
Result<std::vector<PubmedArticleMetadata>> parse_pubmed_efetch_xml(std::string_view xml);

// The element text (first child text, decoded and trimmed) of the first element named `name`
// within `node` (the node itself included, document order), or none.
std::optional<std::string> xml_descendant_text(const pugi::xml_node& node, const char* name);
// The same over the node's direct child elements.
std::optional<std::string> xml_child_text(const pugi::xml_node& node, const char* name);
// The element text of the first ArticleId within `node` whose IdType is `type`.
std::optional<std::string> pubmed_article_id(const pugi::xml_node& node, const char* type);
// One abstract section: its whole text, white space collapsed, after "Label: " when labelled.
std::optional<std::string> pubmed_abstract_text(const pugi::xml_node& abstract_text);
std::optional<CitationAuthor> pubmed_author_name(const pugi::xml_node& author);

}  // namespace papyrel::scholarly
