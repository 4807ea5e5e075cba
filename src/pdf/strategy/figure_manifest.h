// The manifest.json of a folder of extracted figures: which image files it holds, on which page
// each was found and its size. The extraction writes it last; the import and the library figure
// commands read it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::pdf {

struct FigureRecord {
  std::string id;    // "p{page}-{n}" for an extracted figure
  std::uint32_t page = 0;  // 1-based
  std::string file;  // relative to the folder that holds the manifest
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string mime;
};

struct Manifest {
  std::uint32_t version = 1;
  std::string document_id;
  std::vector<FigureRecord> figures;
};

// One listed figure of a library document: the record plus the figure file's full path. Written
// only; "mime" comes before the sizes here, unlike in the manifest.
struct LibraryFigure {
  FigureRecord record;
  std::string file_path;
};

void to_json(nlohmann::ordered_json& j, const FigureRecord& r);
void to_json(nlohmann::ordered_json& j, const Manifest& m);
void to_json(nlohmann::ordered_json& j, const LibraryFigure& f);

// Strict decoding: required fields, no field twice, integers within u32; the tuple (array) form
// of each record is accepted as well.
Status decode_value(const nlohmann::json& j, FigureRecord& out);
Status decode_value(const nlohmann::json& j, Manifest& out);
inline const char* json_type_name(const FigureRecord*) { return "struct FigureRecord"; }
inline const char* json_type_name(const Manifest*) { return "struct Manifest"; }

inline constexpr std::string_view kFigureManifestFileName = "manifest.json";

// The manifest's bytes: two-space pretty JSON without a trailing line break.
std::string serialize_figure_manifest(const Manifest& manifest);

// Parses manifest text; errors are the JSON reader's or the decoder's message.
Result<Manifest> parse_figure_manifest(std::string_view text);

// Replaces <folder>/manifest.json through write_file_atomic (version 1, the figures in the order
// given).
Status write_figure_manifest(const std::filesystem::path& folder, std::string_view document_id,
                             const std::vector<FigureRecord>& figures);

// Reads and parses a manifest file; a read failure is the system's error text without prefix.
Result<Manifest> read_figure_manifest(const std::filesystem::path& manifest_path);

}  // namespace papyrel::pdf
