// Importing a Word file: the body of the command `read_docx_from_path` and the reader behind it
// turn a DOCX package into the editor's document block model, a list of warnings for the user, and
// three core properties of the file (title, author, date).
//
// Order of one import: open the package and check its sizes; read the document part, the styles,
// numbering, footnotes and endnotes parts; locate the body; add the import notes; store the
// pictures the body shows as assets of the writing document; read the hyperlink targets; convert
// the body; append the footnotes and endnotes sections; read the core properties. The import fails
// only for the package itself, the document part and its body (and when nothing readable is
// found); a damaged optional part counts as empty, and whatever was simplified or skipped becomes
// a warning. The file is never written; pictures stored before a later failure stay stored.
//
// Memory is bounded by the caps: 100 MiB of declared content, 40 MiB for the document part,
// 20 MiB per notes part, 10 MiB for styles, numbering and relationships, 256 KiB for core
// properties, 25 MiB per picture.
//
// Calls share no state; several imports may run at once. The command runs the import on the
// blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "docx/block_model.h"
#include "docx/import/xml/images.h"
#include "utils/result.h"

namespace papyrel::docx {

inline constexpr std::uint64_t MAX_DOCX_DOCUMENT_BYTES = 41943040;
inline constexpr std::uint64_t MAX_DOCX_STYLES_BYTES = 10485760;
inline constexpr std::uint64_t MAX_DOCX_NUMBERING_BYTES = 10485760;
inline constexpr std::uint64_t MAX_DOCX_NOTES_BYTES = 20971520;
inline constexpr std::uint64_t MAX_DOCX_CORE_BYTES = 262144;

// The answer of `read_docx_from_path`. JSON with snake_case keys in this order; an absent core
// value is omitted.
struct DocxImportResult {
  std::vector<DocxExportBlock> blocks;  // body, then the footnotes and endnotes sections
  std::vector<std::string> warnings;    // in the order they were added
  std::optional<std::string> core_title;
  std::optional<std::string> core_creator;
  std::optional<std::string> core_date;  // the first 10 characters of the date
};
void to_json(nlohmann::ordered_json& j, const DocxImportResult& result);

struct DocxCoreProperties {
  std::optional<std::string> title;
  std::optional<std::string> creator;
  std::optional<std::string> date;
};

// From the text of `docProps/core.xml`; all absent when it does not parse. Values are never empty.
DocxCoreProperties read_docx_core_properties(std::string_view core_xml);

// The whole import of the file at `path` (opened as given). Pictures are stored through
// `save_asset` under `document_id`; without a document id no picture is stored.
Result<DocxImportResult> docx_read_document(const std::string& path, const std::optional<std::string>& document_id,
                                            const DocxAssetSaver& save_asset);

// The command body: the import on the blocking pool.
Result<DocxImportResult> read_docx_from_path_command(const std::string& path,
                                                     const std::optional<std::string>& document_id,
                                                     const DocxAssetSaver& save_asset);

}  // namespace papyrel::docx
