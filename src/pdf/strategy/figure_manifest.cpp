/*
 * Converts figure records to JSON and back, and keeps the manifest of a figure folder on disk.
 * Writing goes from the to_json overloads through ordered objects and pretty text to an atomic
 * file replacement. Reading runs the other way: strict parsing first, then decode_value, which
 * stops at the first field that fails. The decoders take an object or an array for a record, while
 * the writers produce objects only. No state is kept between calls.
 */
#include "pdf/strategy/figure_manifest.h"

#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"

namespace papyrel::pdf {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

void to_json(ordered_json& j, const FigureRecord& r) {
  j = ordered_json::object();
  j["id"] = r.id;
  j["page"] = r.page;
  j["file"] = r.file;
  // An unknown size leaves its key out instead of writing null, so the object decoder has to treat
  // both sizes as optional.
  if (r.width) j["width"] = *r.width;
  if (r.height) j["height"] = *r.height;
  j["mime"] = r.mime;
}

void to_json(ordered_json& j, const Manifest& m) {
  j = ordered_json::object();
  j["version"] = m.version;
  j["document_id"] = m.document_id;
  j["figures"] = ordered_json::array();
  for (const auto& r : m.figures) j["figures"].push_back(r);
}

// Flattens the record and the path into one object. Reusing the FigureRecord overload here would
// put "mime" after the sizes and change the key order.
void to_json(ordered_json& j, const LibraryFigure& f) {
  j = ordered_json::object();
  j["id"] = f.record.id;
  j["page"] = f.record.page;
  j["file"] = f.record.file;
  j["mime"] = f.record.mime;
  if (f.record.width) j["width"] = *f.record.width;
  if (f.record.height) j["height"] = *f.record.height;
  j["file_path"] = f.file_path;
}

namespace {

// Must run before the elements are indexed, because reading past the end of a const JSON array is
// undefined. The array form has no optional tail: five elements for a figure give "invalid length
// 5, expected struct FigureRecord with 6 elements".
Status tuple_length(const json& j, std::size_t expected, std::string_view record) {
  if (j.size() != expected)
    return Errf("invalid length {}, expected {} with {} elements", j.size(), record, expected);
  return {};
}

}  // namespace

// Array positions follow the key order that to_json writes, so a new field has to be added in both
// branches and in the length. On failure `out` may be partly filled and should be discarded.
Status decode_value(const json& j, FigureRecord& out) {
  if (j.is_array()) {
    PAPYREL_CHECK(tuple_length(j, 6, "struct FigureRecord"));
    PAPYREL_CHECK(utils::decode_value(j[0], out.id));
    PAPYREL_CHECK(utils::decode_value(j[1], out.page));
    PAPYREL_CHECK(utils::decode_value(j[2], out.file));
    PAPYREL_CHECK(utils::decode_value(j[3], out.width));
    PAPYREL_CHECK(utils::decode_value(j[4], out.height));
    return utils::decode_value(j[5], out.mime);
  }
  PAPYREL_CHECK(utils::expect_object(j, "FigureRecord"));
  PAPYREL_CHECK(utils::required_field(j, "id", out.id));
  PAPYREL_CHECK(utils::required_field(j, "page", out.page));
  PAPYREL_CHECK(utils::required_field(j, "file", out.file));
  PAPYREL_CHECK(utils::optional_field(j, "width", out.width));
  PAPYREL_CHECK(utils::optional_field(j, "height", out.height));
  return utils::required_field(j, "mime", out.mime);
}

Status decode_value(const json& j, Manifest& out) {
  if (j.is_array()) {
    PAPYREL_CHECK(tuple_length(j, 3, "struct Manifest"));
    PAPYREL_CHECK(utils::decode_value(j[0], out.version));
    PAPYREL_CHECK(utils::decode_value(j[1], out.document_id));
    return utils::decode_value(j[2], out.figures);
  }
  PAPYREL_CHECK(utils::expect_object(j, "Manifest"));
  PAPYREL_CHECK(utils::required_field(j, "version", out.version));
  PAPYREL_CHECK(utils::required_field(j, "document_id", out.document_id));
  return utils::required_field(j, "figures", out.figures);
}

std::string serialize_figure_manifest(const Manifest& manifest) {
  return utils::to_pretty_json(ordered_json(manifest));
}

Result<Manifest> parse_figure_manifest(std::string_view text) {
  utils::StrictJsonOptions options;
  // Repeated keys are refused only where they are fields of the two records; an ignored extra
  // member may hold anything.
  options.reject_duplicate = [](int depth, std::string_view key) {
    // The top object is depth 1, its figures array depth 2 and a record in that array depth 3,
    // hence no test for 2.
    if (depth == 1) return key == "version" || key == "document_id" || key == "figures";
    if (depth == 3)
      return key == "id" || key == "page" || key == "file" || key == "width" || key == "height" || key == "mime";
    return false;
  };
  options.max_depth = 128;
  options.reject_bom = false;
  PAPYREL_TRY(auto value, utils::parse_json_strict(text, options));
  Manifest manifest;
  PAPYREL_CHECK(decode_value(value, manifest));
  return manifest;
}

Status write_figure_manifest(const std::filesystem::path& folder, std::string_view document_id,
                             const std::vector<FigureRecord>& figures) {
  Manifest manifest{1, std::string(document_id), figures};
  std::string bytes;
  // Serializing can throw, for instance on a string that is not valid UTF-8. It finishes before
  // the file is touched, so a failure here leaves an existing manifest as it was.
  try {
    bytes = serialize_figure_manifest(manifest);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  // Readers (the figure listing, a re-import) must never see half a manifest.
  return utils::write_file_atomic(folder / kFigureManifestFileName, bytes);
}

Result<Manifest> read_figure_manifest(const std::filesystem::path& manifest_path) {
  // A read error is returned before parsing, so a missing manifest is not mistaken for one that
  // lists no figures.
  PAPYREL_TRY(auto text, utils::read_file(manifest_path));
  return parse_figure_manifest(text);
}

}  // namespace papyrel::pdf
