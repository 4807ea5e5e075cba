/*
 * Writes a document record as ordered JSON: its own five keys first, then the paper fields that
 * the base record's writer produces.
 */
#include "library/library_document.h"

namespace papyrel::library {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const LibraryDocument& doc) {
  ojson summary;
  metadata::to_json(summary, static_cast<const metadata::DocumentSummary&>(doc));
  j = ojson::object();
  j["document_id"] = doc.document_id;
  j["title"] = doc.title;
  j["file_path"] = doc.file_path;
  j["total_pages"] = doc.total_pages;
  ojson chunks = ojson::array();
  for (const auto& chunk : doc.chunks) chunks.push_back(ojson(chunk));
  j["chunks"] = std::move(chunks);
  // Skipping `title` keeps the value already taken from `doc`; the remaining keys follow in the
  // base writer's order.
  for (auto it = summary.begin(); it != summary.end(); ++it)
    if (it.key() != "title") j[it.key()] = std::move(*it);
}

}  // namespace papyrel::library
