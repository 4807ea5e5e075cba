// Figure candidates without a model: the ink of a 32 × 24 grid over the page's middle band (0.11
// to 0.91 of the height), neighbouring inked cells joined into blobs, and up to three blobs whose
// size and shape look like a figure. Every box is labelled "figure". Panels of one figure that
// white space separates come out as separate blobs.
#pragma once

#include <vector>

#include "pdf/layout/layout_detector.h"

namespace papyrel::pdf {

class InkBlobDetector : public LayoutDetector {
 public:
  Result<std::vector<LayoutBox>> detect(const RenderedPage& page) override;
  bool is_model_backed() const override { return false; }
};

// At most three boxes, largest area first; never fails (small or blank pages give none).
std::vector<LayoutBox> detect_ink_blobs(const RenderedPage& page);

// The boxes that pass is_plausible_figure_box, largest area first (stable).
std::vector<LayoutBox> filter_ink_blob_candidates(std::vector<LayoutBox> boxes);

bool is_plausible_figure_box(double x, double y, double width, double height);

}  // namespace papyrel::pdf
