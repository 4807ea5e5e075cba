// The document record that the import commands and the library document listings return, one per
// PDF. The core only writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunking/chunk.h"
#include "metadata/metadata.h"

namespace papyrel::commands::pdf {

struct LibraryDocument {
  std::string document_id;
  std::string title;
  std::string file_path;
  std::uint32_t total_pages = 0;
  std::vector<chunking::Chunk> chunks;
  // Paper metadata, with the meanings of the like-named fields of an info.json entry.
  std::optional<std::string> abstract;  // written as null when absent
  std::optional<std::string> doi;
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::string> publication_date;
  std::optional<std::string> journal;
  std::optional<double> journal_field_percentile;
  std::optional<std::uint32_t> journal_rank_in_library;
  std::optional<std::vector<paper_extract::CitationAuthor>> authors;
  std::optional<std::int32_t> publication_year;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
  std::optional<std::string> metadata_source;
  std::optional<double> match_confidence;
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
  std::vector<std::string> mesh_terms;  // omitted when empty
};

// Keys in field order; `abstract` always written (null when absent), every other absent optional
// omitted, `mesh_terms` omitted when empty, non-finite floats written as null.
void to_json(nlohmann::ordered_json& j, const LibraryDocument& doc);

}  // namespace papyrel::commands::pdf
