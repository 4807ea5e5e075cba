// Copies a writing document's pictures into the folder "assets" of a compile's work folder, where
// the LaTeX text's "assets/<file name>" references find them. A picture whose name holds "_" is
// also copied under the name with every "_" turned into "-" (the Unicode map rewrites the paths of
// "\includegraphics" that way), unless a file of that name is already there.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace papyrel::latex {

// Errors: those of the document images folder ("Invalid document id", "App data directory not
// set"), "Failed to create assets dir: {}", "Failed to read assets: {}", "Failed to read entry:
// {}", "Invalid filename", "Failed to copy {}: {}", "Failed to copy asset alias {}: {}" (paths in
// double quotes). A document without an images folder copies nothing and creates nothing.
Status copy_document_images(std::string_view document_id, const std::filesystem::path& work_dir);

}  // namespace papyrel::latex
