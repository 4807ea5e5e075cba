/*
 * Turns PubMed XML into article records and writes those records as JSON. parse_pubmed_efetch_xml
 * loads the document, gathers the PubmedArticle elements and hands each to read_article, which
 * fills the fields through small lookup helpers and finally caps their lengths. The helpers return
 * none for missing or blank text, and that is what triggers the fallbacks from one source to the
 * next. The node handles point into the parsed document, so it must outlive them, while the
 * finished records own their strings.
 */
#include "scholarly/efetch_xml.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "utils/text.h"

namespace papyrel::scholarly {

namespace {

// Counts authors that yielded a name, not Author elements looked at.
constexpr std::size_t kMaxAuthors = 24;
constexpr std::size_t kMaxMeshTerms = 8;

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The raw text of the element's first child when that is text (adjacent text and CDATA nodes
// read as one text, as the reader's text nodes do).
std::optional<std::string> first_child_text(const pugi::xml_node& element) {
  pugi::xml_node child = element.first_child();
  // An element that is empty or opens with a child element has no text by this reading.
  if (!child || !is_text(child)) return std::nullopt;
  std::string text;
  // Stops at the first node that is not text, so "A <i>b</i> c" reads as "A ".
  for (; child && is_text(child); child = child.next_sibling()) text += child.value();
  return text;
}

// Blank text becomes none, so callers need only one test before trying their next source.
std::optional<std::string> element_text(const pugi::xml_node& element) {
  auto raw = first_child_text(element);
  if (!raw) return std::nullopt;
  std::string trimmed = utils::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The first element named `name` within `node`: the node itself, then its descendants in
// document order.
pugi::xml_node first_within(const pugi::xml_node& node, const char* name) {
  // find_node looks at descendants only, so the node itself has to be tested first.
  if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0) return node;
  return node.find_node([name](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
  });
}

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so a leading plus is removed by hand.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int32_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text and fit 32 bits: "2020a" and "9999999999" both give none.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Prefers the Year inside PubDate. When that is missing or not a number, the first four characters
// of MedlineDate are tried, so "1998 Dec-1999 Jan" gives 1998 and "Winter 1998" gives none.
std::optional<std::int32_t> publication_year(const pugi::xml_node& article) {
  if (pugi::xml_node pub_date = first_within(article, "PubDate"))
    if (auto year = xml_child_text(pub_date, "Year"))
      if (auto value = parse_i32(*year)) return value;
  if (pugi::xml_node medline = first_within(article, "MedlineDate"))
    if (auto raw = first_child_text(medline)) return parse_i32(utils::truncate_chars(*raw, 4));
  return std::nullopt;
}

// The element text of the first ELocationID within the article whose EIdType is "doi" (that one
// decides, even without text), else the "doi" article id.
std::optional<std::string> article_doi(const pugi::xml_node& pubmed_article, const pugi::xml_node& article) {
  pugi::xml_node location = article.find_node([](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), "ELocationID") == 0 &&
           std::strcmp(n.attribute("EIdType").value(), "doi") == 0;
  });
  // Only a location with text returns here; otherwise the article ids are searched, and later
  // ELocationID elements are not tried.
  if (location)
    if (auto doi = element_text(location)) return doi;
  return pubmed_article_id(pubmed_article, "doi");
}

std::vector<CitationAuthor> article_authors(const pugi::xml_node& article) {
  std::vector<CitationAuthor> authors;
  pugi::xml_node list = first_within(article, "AuthorList");
  if (!list) return authors;
  for (pugi::xml_node author : list.children("Author")) {
    // Tested before reading the next author, so entries without a usable name are skipped without
    // using up the limit.
    if (authors.size() == kMaxAuthors) break;
    if (auto name = pubmed_author_name(author)) authors.push_back(std::move(*name));
  }
  return authors;
}

// Builds each term as the descriptor, plus "/qualifier" when a qualifier is marked as a major
// topic. "Neoplasms" with "diagnosis" marked N and "genetics" marked Y becomes
// "Neoplasms/genetics".
std::vector<std::string> mesh_terms(const pugi::xml_node& citation) {
  std::vector<std::string> terms;
  pugi::xml_node list = first_within(citation, "MeshHeadingList");
  if (!list) return terms;
  for (pugi::xml_node heading : list.children("MeshHeading")) {
    if (terms.size() == kMaxMeshTerms) break;
    pugi::xml_node descriptor_node = heading.child("DescriptorName");
    if (!descriptor_node) continue;
    auto descriptor = element_text(descriptor_node);
    if (!descriptor) continue;
    std::string term = *descriptor;
    for (pugi::xml_node qualifier : heading.children("QualifierName")) {
      // The first qualifier marked Y ends the loop, even when it has no text; the bare descriptor
      // then stands.
      if (std::strcmp(qualifier.attribute("MajorTopicYN").value(), "Y") != 0) continue;
      if (auto q = element_text(qualifier)) term = fmt::format("{}/{}", *descriptor, *q);
      break;
    }
    // Whole terms are compared, so one descriptor may appear again with another qualifier.
    // Duplicates do not count towards the limit.
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

// Joins the sections with line breaks. Sections without text are skipped before the separator is
// added, so they leave no blank lines.
std::optional<std::string> article_abstract(const pugi::xml_node& article) {
  pugi::xml_node abstract = first_within(article, "Abstract");
  if (!abstract) return std::nullopt;
  std::string text;
  for (pugi::xml_node section : abstract.children("AbstractText")) {
    auto part = pubmed_abstract_text(section);
    if (!part) continue;
    if (!text.empty()) text.push_back('\n');
    text += *part;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Every field within its length (scholarly_common.h); a link too long to be one is left out.
PubmedArticleMetadata capped_article(PubmedArticleMetadata a) {
  using scholarly::capped;
  a.pmid = capped(std::move(a.pmid), scholarly::kMaxShortFieldChars);
  a.title = capped(std::move(a.title), scholarly::kMaxTitleChars);
  a.abstract = capped(std::move(a.abstract), scholarly::kMaxAbstractChars);
  a.journal = capped(std::move(a.journal), scholarly::kMaxNameChars);
  a.authors = scholarly::capped_authors(std::move(a.authors));
  a.doi = capped(std::move(a.doi), scholarly::kMaxShortFieldChars);
  a.pmcid = capped(std::move(a.pmcid), scholarly::kMaxShortFieldChars);
  // The link is dropped instead of cut, because a shortened link would lead somewhere else.
  if (a.pdf_url && a.pdf_url->size() > scholarly::kMaxLinkChars) a.pdf_url.reset();
  if (a.mesh_terms.size() > scholarly::kMaxListEntries) a.mesh_terms.resize(scholarly::kMaxListEntries);
  for (auto& term : a.mesh_terms) term = capped(std::move(term), scholarly::kMaxNameChars);
  a.volume = capped(std::move(a.volume), scholarly::kMaxShortFieldChars);
  a.pages = capped(std::move(a.pages), scholarly::kMaxShortFieldChars);
  return a;
}

// Gives none when the Article element, the identifier or the title is missing, and the caller then
// leaves the article out. The other fields may be absent.
std::optional<PubmedArticleMetadata> read_article(const pugi::xml_node& pubmed_article) {
  pugi::xml_node citation = pubmed_article.child("MedlineCitation");
  // Without the MedlineCitation wrapper, the lookups run on the article element itself.
  if (!citation) citation = pubmed_article;
  pugi::xml_node article = first_within(citation, "Article");
  if (!article) return std::nullopt;

  PubmedArticleMetadata out;
  // The first PMID in document order is taken; in PubMed's format the article's own comes ahead of
  // those of related articles.
  auto pmid = xml_descendant_text(citation, "PMID");
  if (!pmid) pmid = pubmed_article_id(pubmed_article, "pubmed");
  if (!pmid) return std::nullopt;
  out.pmid = std::move(*pmid);
  auto title = xml_descendant_text(article, "ArticleTitle");
  if (!title) return std::nullopt;
  out.title = std::move(*title);
  // Takes the outer element as well, since PubMed keeps the article id list outside the citation.
  out.doi = article_doi(pubmed_article, article);
  if (auto pmc = pubmed_article_id(pubmed_article, "pmc")) out.pmcid = scholarly::pmc_prefixed(std::move(*pmc));
  if (pugi::xml_node journal = first_within(article, "Journal")) {
    // The full journal title is preferred, and the abbreviation is used only when the title has no
    // text.
    out.journal = xml_descendant_text(journal, "Title");
    if (!out.journal) out.journal = xml_descendant_text(journal, "ISOAbbreviation");
  }
  if (pugi::xml_node issue = first_within(article, "JournalIssue")) out.volume = xml_child_text(issue, "Volume");
  out.pages = xml_descendant_text(article, "MedlinePgn");
  out.abstract = article_abstract(article);
  out.publication_year = publication_year(article);
  out.authors = article_authors(article);
  // Searched from the citation, because the heading list stands beside Article in PubMed's format,
  // not inside it.
  out.mesh_terms = mesh_terms(citation);
  // The PDF link is derived purely from the PMC id, so an article without one has no link.
  if (out.pmcid)
    out.pdf_url = std::string(scholarly::kPmcArticlePrefix) + scholarly::pmc_prefixed(*out.pmcid) + "/pdf/";
  return capped_article(std::move(out));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PubmedArticleMetadata& a) {
  j = nlohmann::ordered_json::object();
  j["pmid"] = a.pmid;
  j["title"] = a.title;
  j["abstract"] = scholarly::json_or_null(a.abstract);
  j["journal"] = scholarly::json_or_null(a.journal);
  j["publicationYear"] = scholarly::json_or_null(a.publication_year);
  j["authors"] = scholarly::camel_authors_json(a.authors);
  j["doi"] = scholarly::json_or_null(a.doi);
  j["pmcid"] = scholarly::json_or_null(a.pmcid);
  j["pdfUrl"] = scholarly::json_or_null(a.pdf_url);
  // A list without entries is written as an empty array, not as null.
  j["meshTerms"] = a.mesh_terms;
  j["volume"] = scholarly::json_or_null(a.volume);
  j["pages"] = scholarly::json_or_null(a.pages);
}

std::optional<std::string> xml_descendant_text(const pugi::xml_node& node, const char* name) {
  pugi::xml_node found = first_within(node, name);
  if (!found) return std::nullopt;
  return element_text(found);
}

std::optional<std::string> xml_child_text(const pugi::xml_node& node, const char* name) {
  pugi::xml_node found = node.child(name);
  if (!found) return std::nullopt;
  return element_text(found);
}

std::optional<std::string> pubmed_article_id(const pugi::xml_node& node, const char* type) {
  // A missing attribute reads as an empty string in pugixml, so its presence is checked separately
  // to keep an empty `type` from matching elements without IdType.
  pugi::xml_node found = node.find_node([type](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), "ArticleId") == 0 && n.attribute("IdType") &&
           std::strcmp(n.attribute("IdType").value(), type) == 0;
  });
  if (!found) return std::nullopt;
  return element_text(found);
}

std::optional<std::string> pubmed_abstract_text(const pugi::xml_node& abstract_text) {
  std::optional<std::string> label;
  // Label wins over NlmCategory whenever it is present, even when empty, and an empty label gives
  // no prefix.
  if (pugi::xml_attribute a = abstract_text.attribute("Label"))
    label = a.value();
  else if (pugi::xml_attribute c = abstract_text.attribute("NlmCategory"))
    label = c.value();
  std::string collected;
  // Visits text at every depth, unlike element_text, so inline markup loses no words:
  // "H<sub>2</sub>O" becomes "H2O".
  struct Collector : pugi::xml_tree_walker {
    std::string* out;
    bool for_each(pugi::xml_node& node) override {
      if (is_text(node)) *out += node.value();
      return true;
    }
  } collector;
  collector.out = &collected;
  // traverse is not const, so it is called on a copy of the handle; the copy refers to the same
  // tree.
  pugi::xml_node copy = abstract_text;
  copy.traverse(collector);
  std::string text = utils::collapse_whitespace(collected);
  if (text.empty()) return std::nullopt;
  // "UNASSIGNED" is treated as no label. A section labelled METHODS comes out as "METHODS: "
  // followed by its text.
  if (label && !label->empty() && *label != "UNASSIGNED") return fmt::format("{}: {}", *label, text);
  return text;
}

// A group name takes precedence and fills the display name only. A person needs a last name, while
// the fore name may be missing.
std::optional<CitationAuthor> pubmed_author_name(const pugi::xml_node& author) {
  CitationAuthor out;
  if (auto collective = xml_child_text(author, "CollectiveName")) {
    out.display_name = std::move(*collective);
    return out;
  }
  auto last = xml_child_text(author, "LastName");
  if (!last) return std::nullopt;
  auto fore = xml_child_text(author, "ForeName");
  // The display name is built before both parts are moved into their own fields.
  out.display_name = fore ? fmt::format("{} {}", *fore, *last) : *last;
  out.family_name = std::move(last);
  out.given_name = std::move(fore);
  return out;
}

Result<std::vector<PubmedArticleMetadata>> parse_pubmed_efetch_xml(std::string_view xml) {
  // Whitespace-only text nodes are kept, since pugixml drops them by default and words parted only
  // by such a node would run together in an abstract.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) return Errf("PubMed XML parse: {} at offset {}", parsed.description(), parsed.offset);
  std::vector<PubmedArticleMetadata> articles;
  struct Finder : pugi::xml_tree_walker {
    std::vector<pugi::xml_node> found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element && std::strcmp(node.name(), "PubmedArticle") == 0) found.push_back(node);
      return true;
    }
  } finder;
  doc.traverse(finder);
  // Articles that read_article rejects are skipped silently, so a well-formed reply with no usable
  // article gives an empty list, not an error.
  for (const auto& node : finder.found)
    if (auto article = read_article(node)) articles.push_back(std::move(*article));
  return articles;
}

}  // namespace papyrel::scholarly
