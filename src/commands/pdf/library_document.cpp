/*
 * Turns one document record into a JSON object whose keys keep the order of the assignments below,
 * because ordered_json preserves insertion order. Moving a line therefore changes the output.
 */
#include "commands/pdf/library_document.h"

#include <cmath>

namespace papyrel::commands::pdf {

namespace {

using ojson = nlohmann::ordered_json;

// The test comes before j[key] because indexing a missing key would already create it with null,
// and an absent value must leave no key.
template <class T>
void put_optional(ojson& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Nothing stored gives no key, 0.75 gives 0.75, and NaN or infinity gives the key with null.
void put_optional_f64(ojson& j, const char* key, const std::optional<double>& value) {
  if (value) j[key] = std::isfinite(*value) ? ojson(*value) : ojson(nullptr);
}

}  // namespace

void to_json(ojson& j, const LibraryDocument& doc) {
  j = ojson::object();
  j["document_id"] = doc.document_id;
  j["title"] = doc.title;
  j["file_path"] = doc.file_path;
  j["total_pages"] = doc.total_pages;
  // Starting from an array makes a document without chunks write [] rather than null.
  ojson chunks = ojson::array();
  for (const auto& chunk : doc.chunks) chunks.push_back(ojson(chunk));
  j["chunks"] = std::move(chunks);
  j["abstract"] = doc.abstract ? ojson(*doc.abstract) : ojson(nullptr);
  put_optional(j, "doi", doc.doi);
  put_optional(j, "cited_by_count", doc.cited_by_count);
  put_optional(j, "publication_date", doc.publication_date);
  put_optional(j, "journal", doc.journal);
  put_optional_f64(j, "journal_field_percentile", doc.journal_field_percentile);
  put_optional(j, "journal_rank_in_library", doc.journal_rank_in_library);
  // An author list that is present but empty is written as [], unlike mesh_terms below, where
  // empty means no key.
  if (doc.authors) {
    ojson authors = ojson::array();
    for (const auto& author : *doc.authors) authors.push_back(ojson(author));
    j["authors"] = std::move(authors);
  }
  put_optional(j, "publication_year", doc.publication_year);
  put_optional(j, "volume", doc.volume);
  put_optional(j, "pages", doc.pages);
  put_optional(j, "metadata_source", doc.metadata_source);
  put_optional_f64(j, "match_confidence", doc.match_confidence);
  put_optional(j, "pmid", doc.pmid);
  put_optional(j, "pmcid", doc.pmcid);
  if (!doc.mesh_terms.empty()) j["mesh_terms"] = doc.mesh_terms;
}

}  // namespace papyrel::commands::pdf
