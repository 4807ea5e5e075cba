// How much of a page its largest picture covers where it is drawn. A scanned page is one picture
// drawn over the whole page (with the recognised text laid under or over it); a born-digital page
// draws its pictures as figures beside its text, however many pixels they hold. The page's content
// is run through the engine (forms, inline images and image masks included) without rendering.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/result.h"

namespace papyrel::figures {

// For each asked-for page (1-based) that can be read: the largest share (0..1) of the page's area
// that one image covers, clipped to the page; 0 for a page that draws no image. Pages that fail to
// load or run are left out. Errors: "Failed to load PDF: {}".
Result<std::map<std::uint32_t, double>> largest_image_cover(const std::string& pdf_path,
                                                            const std::vector<std::uint32_t>& pages);

}  // namespace papyrel::figures
