// The document-layout model "doclayout_yolo.onnx" (found by the model lookup or
// DOCLAYOUT_MODEL_DIR): the page is letterboxed into the model's 1024 × 1024 input (planes blue,
// green, red, values 0..1, grey 114/255 margins), the detection rows (x1, y1, x2, y2, score,
// class) are read in any of their three output shapes, confident rows of the ten known classes are
// mapped back to page fractions, and overlapping duplicates are suppressed. The program ships no
// model; any model with that input and output serves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pdf/layout/layout_detector.h"
#include "pdf/onnx_session.h"
#include "utils/result.h"

namespace papyrel::pdf {

inline constexpr const char* kDoclayoutModelFile = "doclayout_yolo.onnx";
inline constexpr std::uint32_t kDoclayoutInputSize = 1024;

// One output row.
struct RawDetection {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0, cls = 0;
};

struct ScoredLayoutBox {
  LayoutBox box;
  float score = 0.0f;
};

// How a page of w × h pixels sits in the square input.
struct Letterbox {
  float scale = 1.0f;
  std::uint32_t new_width = 1;
  std::uint32_t new_height = 1;
  std::uint32_t pad_x = 0;
  std::uint32_t pad_y = 0;
};
Letterbox letterbox_geometry(std::uint32_t width, std::uint32_t height);

class OnnxLayoutDetector : public LayoutDetector {
 public:
  explicit OnnxLayoutDetector(std::unique_ptr<OnnxSession> session);
  Result<std::vector<LayoutBox>> detect(const RenderedPage& page) override;
  bool is_model_backed() const override { return true; }

  // Guards the session; `poisoned` is set when a run failed abnormally while holding it.
  std::mutex mutex;
  bool poisoned = false;
  std::unique_ptr<OnnxSession> session;
};

// Intra-op threads for `logical_processors` (2 when unknown): min(n / 2, 4) above 5, else 2.
int doclayout_intra_threads(unsigned logical_processors);

// "doclayout model not found", "load doclayout model: {}", or the runtime's option error alone.
Result<std::unique_ptr<OnnxLayoutDetector>> load_doclayout_model();

Result<std::vector<LayoutBox>> run_doclayout(OnnxLayoutDetector& detector, const RenderedPage& page);

// [N, 6], [1, N, 6] (row by row) or [1, 6, N] (field by field); anything else is
// "unexpected doclayout output shape [..]".
Result<std::vector<RawDetection>> parse_doclayout_output(const std::vector<std::int64_t>& shape,
                                                         std::span<const float> values);

// Mapped boxes of the confident detections of the ten classes, before suppression.
std::vector<ScoredLayoutBox> detections_to_boxes(const std::vector<RawDetection>& detections,
                                                 const Letterbox& geometry, std::uint32_t width,
                                                 std::uint32_t height);

// Greedy suppression by score (IoU > 0.55 whatever the labels), then area order, then dropping a
// box 80 % inside a larger box of the same label. Largest area first.
std::vector<LayoutBox> suppress_overlapping_boxes(std::vector<ScoredLayoutBox> boxes);

}  // namespace papyrel::pdf
