// Relationships and images of a DOCX package: the external hyperlink targets and the pictures of
// `word/_rels/document.xml.rels`. Pictures that the body really shows are copied out of the
// archive into the asset folder of the writing document (TIFF converted to PNG on the way), so
// that blocks can name them by their asset path. Nothing here fails: each problem becomes one of
// four warnings, given at most once per import.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <pugixml.hpp>

#include "docx/import/archive.h"
#include "docx/import/xml/types.h"
#include "utils/result.h"

namespace papyrel::docx {

inline constexpr std::uint64_t MAX_DOCX_IMAGE_BYTES = 26214400;
inline constexpr std::uint64_t MAX_DOCX_RELATIONSHIPS_BYTES = 10485760;

// Stores the bytes of one image as an asset of the writing document `document_id` under a free
// name derived from `file_name`, and answers the asset path ("assets/<stored name>"), or an error
// text. The import never shows that text; a failure becomes its saving warning.
using DocxAssetSaver = std::function<Result<std::string>(const std::string& document_id,
                                                         const std::string& file_name, std::string_view bytes)>;

// Relationship id -> URL, for http, https and mailto targets of hyperlink relationships.
DocxTargets read_docx_hyperlink_targets(const DocxArchive& archive);

// The relationship ids of the pictures the body shows: outside deleted text, and not equations
// kept as MathML in their alt text.
std::unordered_set<std::string> collect_docx_image_rel_ids(pugi::xml_node body);

// Stores the referenced pictures and answers relationship id -> asset path. Without a document
// id nothing is stored and no warning is given. An empty saver stores nothing.
DocxTargets import_docx_images(const DocxArchive& archive, const std::optional<std::string>& document_id,
                               DocxWarnings& warnings, const std::unordered_set<std::string>& referenced,
                               const DocxAssetSaver& save_asset);

// The archive path of a relationship target ("media/a.png" -> "word/media/a.png"), or nothing for
// a target outside the package (a scheme, a drive letter, or climbing above the root).
std::optional<std::string> normalize_package_target(std::string_view target);

}  // namespace papyrel::docx
