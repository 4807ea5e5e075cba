/*
 * Finds the layout regions of a rendered page with an ONNX model. run_doclayout fits the page into
 * the square model input, runs the session, reads the detections from its output, maps them back
 * to page fractions with the same Letterbox and removes overlapping boxes. The session and the
 * poisoned flag belong to the detector and are used there under its mutex, while the work before
 * and after the lock touches only data local to the call. load_doclayout_model builds the detector
 * that owns the session.
 */
#include "pdf/layout/doclayout_model.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "kernel/resource_paths.h"
#include "pdf/float_order.h"
#include "pdf/image_ops.h"

namespace papyrel::pdf {

namespace {

double area(const LayoutBox& b) { return b.width * b.height; }

double intersection(const LayoutBox& a, const LayoutBox& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Each side is clamped on its own: for boxes apart in both directions, two negative lengths
  // would otherwise multiply to a positive area.
  return std::max(0.0, w) * std::max(0.0, h);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

// Neither side may be zero, as both are divisors; run_doclayout turns away pages under 16 pixels
// before it calls this.
Letterbox letterbox_geometry(std::uint32_t width, std::uint32_t height) {
  Letterbox g;
  const float size = static_cast<float>(kDoclayoutInputSize);
  // The smaller ratio makes the longer side fill the square and the other one fit inside it.
  g.scale = std::min(size / static_cast<float>(width), size / static_cast<float>(height));
  auto scaled = [&](std::uint32_t v) {
    const float r = std::round(static_cast<float>(v) * g.scale);
    // At least 1 pixel, so that a very narrow page does not vanish, and at most the input side, so
    // that the padding below cannot go negative.
    return std::clamp<std::uint32_t>(r > 0.0f ? static_cast<std::uint32_t>(r) : 0u, 1, kDoclayoutInputSize);
  };
  g.new_width = scaled(width);
  g.new_height = scaled(height);
  // Halving rounds down: of 101 spare pixels 50 go before the page and 51 after it.
  g.pad_x = (kDoclayoutInputSize - g.new_width) / 2;
  g.pad_y = (kDoclayoutInputSize - g.new_height) / 2;
  return g;
}

OnnxLayoutDetector::OnnxLayoutDetector(std::unique_ptr<OnnxSession> s) : session(std::move(s)) {}

Result<std::vector<LayoutBox>> OnnxLayoutDetector::detect(const RenderedPage& page) {
  return run_doclayout(*this, page);
}

// hardware_concurrency gives 0 when the count is unknown, which is treated as 2. Up to 5
// processors give 2 threads, 6 give 3, and 8 or more give 4.
int doclayout_intra_threads(unsigned logical_processors) {
  const unsigned n = logical_processors == 0 ? 2 : logical_processors;
  return n > 5 ? static_cast<int>(std::min(n / 2, 4u)) : 2;
}

Result<std::unique_ptr<OnnxLayoutDetector>> load_doclayout_model() {
  auto folder = kernel::resolve_doclayout_model_path();
  if (!folder) return Err("doclayout model not found");
  const auto path = (folder->empty() ? std::filesystem::path(".") : *folder) / kDoclayoutModelFile;
  auto session = load_onnx_session(path, doclayout_intra_threads(std::thread::hardware_concurrency()));
  if (!session) {
    // Errors in the session options pass through as they are; those of other stages are prefixed
    // with what was being loaded.
    if (session.error().stage == OnnxStage::options) return Err(session.error().message);
    return Errf("load doclayout model: {}", session.error().message);
  }
  return std::make_unique<OnnxLayoutDetector>(std::move(*session));
}

// Accepts [n, 6] and [1, n, 6], with the six values of a detection side by side, and [1, 6, n],
// with one run of n values per field. A [1, 6, 6] output fits both three-part forms and is read as
// the first, which is tested earlier. Other shapes are an error.
Result<std::vector<RawDetection>> parse_doclayout_output(const std::vector<std::int64_t>& shape,
                                                         std::span<const float> values) {
  std::vector<RawDetection> out;
  auto row_major = [&](std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) * 6;
      // Stops at the last complete row when the shape promises more than there is: 30 values give
      // 5 detections even if n is 10.
      if (k + 6 > values.size()) break;
      out.push_back({values[k], values[k + 1], values[k + 2], values[k + 3], values[k + 4], values[k + 5]});
    }
  };
  if (shape.size() == 2 && shape[1] == 6) {
    row_major(shape[0]);
    return out;
  }
  if (shape.size() == 3 && shape[0] == 1) {
    if (shape[2] == 6) {
      row_major(shape[1]);
      return out;
    }
    if (shape[1] == 6) {
      // A negative size becomes 0 here, as the cast would turn it into a huge count.
      const auto n = static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0));
      // In this layout each detection is spread over the whole buffer, so a short buffer yields no
      // detections instead of some.
      if (values.size() < 6 * n) return out;
      // Field f of detection i is at f * n + i: with n = 100, detection 3 is read from 3, 103,
      // 203, 303, 403 and 503.
      for (std::size_t i = 0; i < n; ++i)
        out.push_back({values[i], values[n + i], values[2 * n + i], values[3 * n + i], values[4 * n + i],
                       values[5 * n + i]});
      return out;
    }
  }
  return Errf("unexpected doclayout output shape {}", onnx_shape_text(shape));
}

std::vector<ScoredLayoutBox> detections_to_boxes(const std::vector<RawDetection>& detections,
                                                 const Letterbox& g, std::uint32_t width, std::uint32_t height) {
  std::vector<ScoredLayoutBox> kept;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float px = static_cast<float>(g.pad_x);
  const float py = static_cast<float>(g.pad_y);
  for (const RawDetection& d : detections) {
    if (d.score < 0.3f) continue;
    const float rounded = std::round(d.cls);  // halves away from zero
    // Negative classes and NaN become 0, and those above 9 are dropped below, so the value can
    // serve as an index into kLayoutLabels.
    const float index = rounded > 0.0f ? rounded : 0.0f;
    if (index > 9.0f) continue;
    // Undoes the letterbox by taking off the padding and then dividing by the scale: with a
    // padding of 100 and a scale of 0.5, 300 in the model input is 400 on the page. The result is
    // clamped to the page.
    const float x1 = std::max(0.0f, (d.x1 - px) / g.scale);
    const float y1 = std::max(0.0f, (d.y1 - py) / g.scale);
    const float x2 = std::min(w, (d.x2 - px) / g.scale);
    const float y2 = std::min(h, (d.y2 - py) / g.scale);
    // A box that lies wholly in the padding has its edges crossed by the clamping and is dropped
    // here.
    if (!(x1 < x2) || !(y1 < y2)) continue;
    ScoredLayoutBox s;
    s.score = d.score;
    s.box.label = kLayoutLabels[static_cast<std::size_t>(index)];
    const double W = w, H = h;
    s.box.x = clamp01(static_cast<double>(x1) / W);
    s.box.y = clamp01(static_cast<double>(y1) / H);
    s.box.width = clamp01((static_cast<double>(x2) - static_cast<double>(x1)) / W);
    s.box.height = clamp01((static_cast<double>(y2) - static_cast<double>(y1)) / H);
    kept.push_back(std::move(s));
  }
  return kept;
}

// Works in two passes. The first takes boxes by falling score and drops those that largely
// coincide with an accepted one; the second drops boxes lying mostly inside a larger one of the
// same label. The result is ordered by falling area, not by score.
std::vector<LayoutBox> suppress_overlapping_boxes(std::vector<ScoredLayoutBox> boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const ScoredLayoutBox& a, const ScoredLayoutBox& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  std::vector<LayoutBox> accepted;
  for (auto& c : boxes) {
    bool drop = false;
    for (const LayoutBox& k : accepted) {
      const double inter = intersection(c.box, k);
      const double uni = area(c.box) + area(k) - inter;
      // Labels play no part here. Two boxes of area 0.2 sharing 0.15 have a union of 0.25 and a
      // ratio of 0.6, so the lower score goes; sharing 0.14 gives 0.54 and both stay.
      if (uni > 0.0 && inter / uni > 0.55) {
        drop = true;
        break;
      }
    }
    if (!drop) accepted.push_back(std::move(c.box));
  }
  // With the largest first, each box is compared only with boxes at least as large as itself.
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const LayoutBox& a, const LayoutBox& b) { return area(a) > area(b); });
  std::vector<LayoutBox> final_boxes;
  for (auto& b : accepted) {
    if (!final_boxes.empty() && area(b) > 0.0) {
      const bool nested = std::any_of(final_boxes.begin(), final_boxes.end(), [&](const LayoutBox& a) {
        // Measured against the smaller box alone, since the first pass misses small boxes inside
        // large ones: an area of 0.02 within 0.4 has a ratio of only 0.05 there, but lies wholly
        // inside.
        return a.label == b.label && intersection(a, b) / area(b) >= 0.8;
      });
      if (nested) continue;
    }
    final_boxes.push_back(std::move(b));
  }
  return final_boxes;
}

Result<std::vector<LayoutBox>> run_doclayout(OnnxLayoutDetector& detector, const RenderedPage& page) {
  const std::uint32_t w = page.width;
  const std::uint32_t h = page.height;
  // A page that is too small or lacks pixels has no regions; this is not reported as an error.
  if (w < 16 || h < 16 || page.pixels.size() < static_cast<std::size_t>(w) * h * 4) return std::vector<LayoutBox>{};

  // Preparation runs without the lock, so several pages can be prepared at once.
  const Letterbox g = letterbox_geometry(w, h);
  Image8 source;
  source.width = w;
  source.height = h;
  source.channels = 4;
  source.pixels.assign(page.pixels.begin(), page.pixels.begin() + static_cast<std::ptrdiff_t>(w) * h * 4);
  const Image8 resized = resize_triangle(source, g.new_width, g.new_height);
  // Frees the full-size copy before the float input is allocated; clear alone would keep the
  // memory.
  source.pixels.clear();
  source.pixels.shrink_to_fit();

  const std::size_t side = kDoclayoutInputSize;
  const std::size_t plane = side * side;
  // Three planes one after the other, filled with the padding grey so that only the page area has
  // to be written below.
  std::vector<float> input(3 * plane, 114.0f / 255.0f);
  for (std::uint32_t row = 0; row < g.new_height; ++row) {
    for (std::uint32_t col = 0; col < g.new_width; ++col) {
      const std::uint8_t* p = resized.pixels.data() + (static_cast<std::size_t>(row) * g.new_width + col) * 4;
      const std::size_t at = static_cast<std::size_t>(g.pad_y + row) * side + g.pad_x + col;
      // The first plane takes byte 2 and the third byte 0, so RGBA pixels reach the model in the
      // order blue, green, red.
      input[at] = static_cast<float>(p[2]) / 255.0f;
      input[plane + at] = static_cast<float>(p[1]) / 255.0f;
      input[2 * plane + at] = static_cast<float>(p[0]) / 255.0f;
    }
  }

  std::vector<ScoredLayoutBox> kept;
  {
    std::lock_guard<std::mutex> lock(detector.mutex);
    // Once an exception has escaped a run, every later call on this detector that gets this far
    // ends here, since nothing in this function clears the flag.
    if (detector.poisoned) return Err("doclayout session poisoned");
    try {
      const std::vector<std::int64_t> shape = {1, 3, static_cast<std::int64_t>(side), static_cast<std::int64_t>(side)};
      auto output = detector.session->run_first_output("images", shape, input);
      if (!output) {
        // Failures the session reports as errors are returned and leave the detector usable; only
        // exceptions poison it.
        switch (output.error().stage) {
          case OnnxStage::run:
            return Errf("doclayout inference: {}", output.error().message);
          case OnnxStage::output:
            return Errf("doclayout output extract: {}", output.error().message);
          default:
            return Err(output.error().message);
        }
      }
      PAPYREL_TRY(auto detections, parse_doclayout_output(output->shape, output->values));
      kept = detections_to_boxes(detections, g, w, h);
    } catch (...) {
      // Set while the lock is still held, so the next caller to get the mutex sees it.
      detector.poisoned = true;
      throw;
    }
  }
  return suppress_overlapping_boxes(std::move(kept));
}

}  // namespace papyrel::pdf
