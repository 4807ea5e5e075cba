// The ink test on a region cropped from a rendered page: does it hold ink laid out like a figure
// (rather than a margin rule or a strip of text)?
#pragma once

#include "pdf/render/pdfium_renderer.h"

namespace papyrel::pdf {

bool crop_has_figure_ink(const RenderedPage& crop);

}  // namespace papyrel::pdf
