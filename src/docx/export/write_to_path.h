// The body of the DOCX export command `write_docx_to_path`: the editor's blocks to a DOCX file at a
// path the user chose. The path passes the file-access policy before anything else is looked at;
// pictures are found among the writing document's assets. An equation outside what the Office Math
// converter takes ends the export with the converter's message, and the file at the path stays as
// it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "docx/block_model.h"
#include "utils/result.h"

namespace papyrel::docx {

Status write_docx_to_path(std::string path, std::optional<std::string> document_id,
                          std::vector<DocxExportBlock> blocks);

}  // namespace papyrel::docx
