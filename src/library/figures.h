// A library document's extracted figures: the listing of those whose image files are present, and
// one figure's bytes as Base64 for the user interface.
#pragma once

#include <string>
#include <vector>

#include "pdf/strategy/figure_manifest.h"
#include "utils/result.h"

namespace papyrel::library {

// Invalid ids, a missing folder or manifest give an empty list; an unreadable manifest fails.
Result<std::vector<pdf::LibraryFigure>> list_library_document_figures(const std::string& library_name,
                                                                             const std::string& document_id);

// Errors: "Invalid parameters", "Invalid figure id", "No figures for this document", "Figure not
// found", "Invalid figure path" (also for a file that resolves, through links or "..", outside
// the figure folder), the library name's, the manifest's and the file read's texts.
Result<std::string> read_library_figure_base64(const std::string& library_name, const std::string& document_id,
                                               const std::string& figure_id);

}  // namespace papyrel::library
