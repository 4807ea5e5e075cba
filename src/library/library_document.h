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

namespace papyrel::library {

// The paper fields are those of an info.json entry (one record for both); the import fills the
// title, the listings merge the rest from the library's info.json.
struct LibraryDocument : metadata::DocumentSummary {
  std::string document_id;
  std::string file_path;
  std::uint32_t total_pages = 0;
  std::vector<chunking::Chunk> chunks;
};

// document_id, title, file_path, total_pages, chunks, then the entry's other keys in their
// info.json order and form: `abstract` always written (null when absent), every other absent optional
// omitted, `mesh_terms` omitted when empty, non-finite floats written as null.
void to_json(nlohmann::ordered_json& j, const LibraryDocument& doc);

}  // namespace papyrel::library
