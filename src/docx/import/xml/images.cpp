/*
 * Works from the relationships of the main document part: it keeps web and mail links as hyperlink
 * targets and stores pictures as assets. The ids of the pictures shown in the body are collected
 * first and passed to the picture import, which handles only those. The result maps relationship
 * ids to asset paths, and a picture that cannot be used is left out of the map rather than failing
 * the import.
 */
#include "docx/import/xml/images.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "docx/import/tiff_png.h"
#include "docx/import/xml/alt_text.h"
#include "math/xml_names.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

constexpr std::string_view kRelationshipsPart = "word/_rels/document.xml.rels";
constexpr std::string_view kUnsupportedWarning =
    "Skipped one or more Word images in unsupported formats (EMF/WMF/SVG). Imported raster formats are PNG, JPEG, "
    "GIF, WebP, BMP, and TIFF.";
constexpr std::string_view kReadWarning = "Skipped one or more Word images that could not be read from the DOCX archive.";
constexpr std::string_view kTiffWarning = "Skipped one or more TIFF images that could not be converted to PNG.";
constexpr std::string_view kSaveWarning = "Skipped one or more Word images that could not be saved to document assets.";

// The lower-cased text after the last "."; empty when there is none.
std::string extension_of(std::string_view name) {
  // "word/media/A.PNG" gives "png". A dot in a folder name can be the last one, but the text after
  // it then holds a slash and matches no picture format.
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : utils::ascii_lower(name.substr(dot + 1));
}

// One entry with its values as written: the type is empty when absent, and the target is not yet
// resolved to an archive path.
struct Relationship {
  std::string id;
  std::string type;
  std::string target;
};

// The relationships of the main document part; none when the part is missing, too large or
// malformed.
std::vector<Relationship> read_relationships(const DocxArchive& archive) {
  std::vector<Relationship> relationships;
  auto text = archive.read_part(kRelationshipsPart, MAX_DOCX_RELATIONSHIPS_BYTES);
  if (!text) return relationships;
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, *text)) return relationships;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (!math::is_named(n, "Relationship")) return true;
    const auto id = math::attribute(n, "Id");
    const auto target = math::attribute(n, "Target");
    // An entry without an id cannot be referred to, and one without a target leads nowhere; the
    // other entries still count.
    if (!id || !target) return true;
    relationships.push_back(
        {std::string(*id), std::string(math::attribute(n, "Type").value_or("")), std::string(*target)});
    return true;
  });
  return relationships;
}

// DrawingML pictures use "blip", the older VML ones "imagedata".
bool is_picture(pugi::xml_node n) { return math::is_named(n, "blip") || math::is_named(n, "imagedata"); }

}  // namespace

DocxTargets read_docx_hyperlink_targets(const DocxArchive& archive) {
  DocxTargets targets;
  for (const auto& rel : read_relationships(archive)) {
    // Only the end of the type is compared, since the transitional and strict forms of the
    // standard use different prefixes.
    if (!rel.type.ends_with("/hyperlink")) continue;
    std::string target = utils::trim(rel.target);
    // The test is case-sensitive. Links with other schemes and file paths get no entry in the map.
    if (!target.starts_with("http://") && !target.starts_with("https://") && !target.starts_with("mailto:")) continue;
    targets[rel.id] = std::move(target);
  }
  return targets;
}

// Resolves a relationship target to a path inside the archive. A relative target starts from
// "word", the folder of the main part: "media/a.png" gives "word/media/a.png" and "../media/a.png"
// gives "media/a.png". A leading slash means the package root, so "/word/media/a.png" only loses
// its slash.
std::optional<std::string> normalize_package_target(std::string_view target) {
  std::string text(target);
  for (char& c : text)
    if (c == '\\') c = '/';
  text = utils::trim(text);
  // A colon marks a URL or a drive letter, which names nothing inside the package.
  if (text.empty() || text.find(':') != std::string::npos) return std::nullopt;
  std::string_view rest = text;
  // The segments are views into `text`, which must stay unchanged until the path is joined.
  std::vector<std::string_view> segments;
  if (rest.front() == '/') {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  } else {
    segments.push_back("word");
  }
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // The target climbs above the package root.
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string path;
  for (auto segment : segments) {
    if (!path.empty()) path.push_back('/');
    path.append(segment);
  }
  return path;
}

std::unordered_set<std::string> collect_docx_image_rel_ids(pugi::xml_node body) {
  std::unordered_set<std::string> ids;
  math::for_each_element(body, true, [&](pugi::xml_node picture) {
    if (!is_picture(picture)) return true;
    pugi::xml_node container;
    // A picture inside a tracked deletion is not part of the current text, so it is not stored.
    for (auto up = picture.parent(); up; up = up.parent())
      if (math::is_word_element(up, "del")) return true;
    // The alt text sits beside the picture element, not in it, so the nearest enclosing drawing is
    // searched.
    for (auto up = picture; up; up = up.parent()) {
      if (math::is_word_element(up, "drawing") || math::is_word_element(up, "pict")) {
        container = up;
        break;
      }
    }
    if (container) {
      // A picture that stands for an equation is imported as the equation, not as an image.
      const auto alt = read_docx_image_alt_text(container);
      if (alt && mathml_from_alt_text(alt->descr)) return true;
    }
    // DrawingML names the relationship in "embed", VML in "id". A blip that only links to an
    // outside file has neither and adds nothing.
    auto id = math::attribute(picture, "embed");
    if (!id) id = math::attribute(picture, "id");
    if (id) ids.emplace(*id);
    return true;
  });
  return ids;
}

DocxTargets import_docx_images(const DocxArchive& archive, const std::optional<std::string>& document_id,
                               DocxWarnings& warnings, const std::unordered_set<std::string>& referenced,
                               const DocxAssetSaver& save_asset) {
  // Image relationships in document order; a later duplicate id replaces the earlier one in place.
  std::vector<std::pair<std::string, std::string>> images;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& rel : read_relationships(archive)) {
    // Either sign is enough; an entry that is no picture after all is dropped by the extension
    // test below.
    if (rel.type.find("/image") == std::string::npos && rel.target.find("media/") == std::string::npos) continue;
    auto path = normalize_package_target(rel.target);
    if (!path) continue;
    if (auto it = position.find(rel.id); it != position.end()) {
      images[it->second].second = std::move(*path);
    } else {
      position.emplace(rel.id, images.size());
      images.emplace_back(rel.id, std::move(*path));
    }
  }

  DocxTargets targets;
  // Without a document there is nowhere to store pictures, so the map stays empty and no warning
  // is added.
  if (!document_id) return targets;
  std::unordered_map<std::string, std::string> stored;  // archive path -> asset path
  for (const auto& [id, path] : images) {
    // Tested before the format, so an unsupported picture that the body does not show causes no
    // warning.
    if (!referenced.count(id)) continue;
    const std::string extension = extension_of(path);
    const bool tiff = extension == "tif" || extension == "tiff";
    if (!tiff && extension != "png" && extension != "jpg" && extension != "jpeg" && extension != "gif" &&
        extension != "bmp" && extension != "webp") {
      push_warning_unique(warnings, kUnsupportedWarning);
      continue;
    }
    // Two ids may point at the same archive path; the second reuses the asset instead of storing
    // the picture twice.
    if (auto it = stored.find(path); it != stored.end()) {
      targets[id] = it->second;
      continue;
    }
    auto bytes = archive.read_bytes(path, MAX_DOCX_IMAGE_BYTES);
    if (!bytes) {
      push_warning_unique(warnings, kReadWarning);
      continue;
    }
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    std::string file_name = utils::trim(std::string_view(path).substr(path.rfind('/') + 1));
    const std::string name_extension = extension_of(file_name);
    if (name_extension == "tif" || name_extension == "tiff") {
      auto png = convert_tiff_to_png(*bytes);
      if (!png) {
        push_warning_unique(warnings, kTiffWarning);
        continue;
      }
      *bytes = std::move(*png);
      // The name follows the new bytes: "scan.tiff" is stored as "scan.png".
      file_name = file_name.substr(0, file_name.rfind('.')) + ".png";
    }
    // An empty saver counts as a failed save and ends in the same warning.
    auto asset = save_asset ? save_asset(*document_id, file_name, *bytes) : Result<std::string>(Err("no asset store"));
    if (!asset) {
      push_warning_unique(warnings, kSaveWarning);
      continue;
    }
    // Copied here before the next line moves the string out.
    stored[path] = *asset;
    targets[id] = std::move(*asset);
  }
  return targets;
}

}  // namespace papyrel::docx
