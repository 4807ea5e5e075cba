#include "pdf/strategy/text_crops.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>

#include <unicode/uchar.h>

#include "pdf/layout/caption_trim.h"

namespace papyrel::pdf {

namespace {

// A character box larger than this (page fractions) is a broken font's box, not a glyph's; it
// would hide the drawing under it.
constexpr double kMaxCharHeight = 0.06;
constexpr double kMaxCharWidth = 0.15;

bool usable_char(const PageChar& c) {
  return c.x1 > c.x0 && c.y1 > c.y0 && c.y1 - c.y0 <= kMaxCharHeight && c.x1 - c.x0 <= kMaxCharWidth;
}

// Page-local pixel box, half-open: [left, right) x [top, bottom).
struct PixelBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t width() const { return right - left; }
  std::int64_t height() const { return bottom - top; }
  bool meets(const PixelBox& o, std::int64_t margin) const {
    return o.left < right + margin && left - margin < o.right && o.top < bottom + margin && top - margin < o.bottom;
  }
  void unite(const PixelBox& o) {
    left = std::min(left, o.left);
    top = std::min(top, o.top);
    right = std::max(right, o.right);
    bottom = std::max(bottom, o.bottom);
  }
};

// The first index from which `counts` (read in the given direction) has passed `skip` units.
template <class It>
std::int64_t first_past(It begin, It end, std::uint64_t skip) {
  std::uint64_t seen = 0;
  for (It it = begin; it != end; ++it) {
    seen += *it;
    if (seen > skip) return static_cast<std::int64_t>(it - begin);
  }
  return 0;
}

// Drawing below this many pixels (at a 1600-pixel render) is stray ink: a glyph's tail outside
// its box, a dot of a broken font.
constexpr double kNoisePixels = 40.0;
constexpr double kNoiseShare = 0.0002;
// The drawing of a figure is at least this large (page fractions); a smaller one (an icon in a
// title block, a logo) leaves the region text.
constexpr double kMinDrawingWidth = 0.04;
constexpr double kMinDrawingHeight = 0.025;

// The type most of the page's characters are set in (the body text's): font and size; none when
// the text layer names neither.
struct BodyType {
  std::string font;
  int tenths = 0;  // size in tenths of a point
  bool matches(const PageChar& c) const {
    return tenths > 0 && c.font_name == font && std::abs(std::lround(c.font_size * 10.0f) - tenths) * 100 <= 8 * tenths;
  }
};

BodyType body_type_of(const std::vector<PageChar>& chars) {
  std::map<std::pair<std::string_view, int>, std::size_t> counts;
  for (const auto& c : chars) {
    if (!(c.font_size > 0.0f) || c.font_size > 1000.0f) continue;
    ++counts[{c.font_name, static_cast<int>(std::lround(c.font_size * 10.0f))}];
  }
  BodyType body;
  std::size_t best = 0;
  for (const auto& [key, count] : counts)
    if (count > best) {
      best = count;
      body.font = std::string(key.first);
      body.tenths = key.second;
    }
  return body;
}

// The region's pixels, with each pixel's class.
struct RegionPixels {
  PixelSpan span;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  enum Class : std::uint8_t { kBlank, kText, kRule, kDrawing };
  std::vector<std::uint8_t> cls;
  std::uint32_t thin = 3;  // the thickness of a rule, in pixels
};

RegionPixels classify(const RenderedPage& page, const LayoutBox& region, const std::vector<PageChar>& chars) {
  RegionPixels r;
  if (!holds_pixels(page) || page.width == 0 || page.height == 0) return r;
  r.span = pixel_span(region, page.width, page.height);
  if (r.span.right <= r.span.left || r.span.bottom <= r.span.top) return r;
  r.w = r.span.right - r.span.left;
  r.h = r.span.bottom - r.span.top;
  const std::size_t n = static_cast<std::size_t>(r.w) * r.h;
  r.cls.assign(n, RegionPixels::kBlank);

  // Characters, grown by a pixel or two for anti-aliasing and glyphs that overhang their box.
  std::vector<std::uint8_t> in_text(n, 0);
  const double W = page.width;
  const double H = page.height;
  const double pad = std::max(1.0, std::round(W / 800.0));
  for (const auto& c : chars) {
    if (!usable_char(c)) continue;
    const double l = std::max(std::floor(c.x0 * W) - pad, static_cast<double>(r.span.left));
    const double rt = std::min(std::ceil(c.x1 * W) + pad, static_cast<double>(r.span.right));
    const double t = std::max(std::floor(c.y0 * H) - pad, static_cast<double>(r.span.top));
    const double b = std::min(std::ceil(c.y1 * H) + pad, static_cast<double>(r.span.bottom));
    if (!(rt > l) || !(b > t)) continue;
    for (auto y = static_cast<std::uint32_t>(t); y < static_cast<std::uint32_t>(b); ++y) {
      std::uint8_t* row = in_text.data() + static_cast<std::size_t>(y - r.span.top) * r.w;
      std::fill(row + (static_cast<std::uint32_t>(l) - r.span.left), row + (static_cast<std::uint32_t>(rt) - r.span.left),
                std::uint8_t{1});
    }
  }

  // The ink, and the lengths of its horizontal and vertical runs. Rules are found on all the ink:
  // a character box that reaches over a rule must not cut it into short bits.
  std::vector<std::uint8_t> ink(n, 0);
  for (std::uint32_t y = 0; y < r.h; ++y) {
    const std::uint8_t* p = page.pixels.data() + ((static_cast<std::size_t>(r.span.top) + y) * page.width + r.span.left) * 4;
    for (std::uint32_t x = 0; x < r.w; ++x, p += 4) ink[static_cast<std::size_t>(y) * r.w + x] = is_ink(p) ? 1 : 0;
  }
  std::vector<std::uint32_t> hrun(n, 0), vrun(n, 0);
  for (std::uint32_t y = 0; y < r.h; ++y) {
    const std::size_t base = static_cast<std::size_t>(y) * r.w;
    for (std::uint32_t x = 0; x < r.w;) {
      if (!ink[base + x]) {
        ++x;
        continue;
      }
      std::uint32_t end = x;
      while (end < r.w && ink[base + end]) ++end;
      for (std::uint32_t k = x; k < end; ++k) hrun[base + k] = end - x;
      x = end;
    }
  }
  for (std::uint32_t x = 0; x < r.w; ++x) {
    for (std::uint32_t y = 0; y < r.h;) {
      if (!ink[static_cast<std::size_t>(y) * r.w + x]) {
        ++y;
        continue;
      }
      std::uint32_t end = y;
      while (end < r.h && ink[static_cast<std::size_t>(end) * r.w + x]) ++end;
      for (std::uint32_t k = y; k < end; ++k) vrun[static_cast<std::size_t>(k) * r.w + x] = end - y;
      y = end;
    }
  }
  // A rule is thin (a few pixels at the render width) and runs across a third of the region.
  const std::uint32_t thin = static_cast<std::uint32_t>(std::max(3.0, std::round(W / 320.0)));
  r.thin = thin;
  const std::uint32_t long_h = std::max<std::uint32_t>(r.w / 3, thin * 4);
  const std::uint32_t long_v = std::max<std::uint32_t>(r.h / 3, thin * 4);
  auto on_hrule = [&](std::size_t k) { return ink[k] && hrun[k] >= long_h && vrun[k] <= thin; };
  auto on_vrule = [&](std::size_t k) { return ink[k] && vrun[k] >= long_v && hrun[k] <= thin; };
  // Where a horizontal and a vertical rule cross, both runs are long; a pixel there has a
  // horizontal rule beside it and a vertical one above or below it (a filled block has neither).
  auto on_crossing = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t step = thin + 1;
    const std::size_t k = static_cast<std::size_t>(y) * r.w + x;
    if (!(hrun[k] >= long_h && vrun[k] >= long_v)) return false;
    const bool beside = (x >= step && on_hrule(k - step)) || (x + step < r.w && on_hrule(k + step));
    const bool over = (y >= step && on_vrule(k - static_cast<std::size_t>(step) * r.w)) ||
                      (y + step < r.h && on_vrule(k + static_cast<std::size_t>(step) * r.w));
    return beside && over;
  };
  for (std::uint32_t y = 0; y < r.h; ++y)
    for (std::uint32_t x = 0; x < r.w; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * r.w + x;
      if (!ink[k]) continue;
      if (on_hrule(k) || on_vrule(k) || on_crossing(x, y)) {
        r.cls[k] = RegionPixels::kRule;
      } else {
        r.cls[k] = in_text[k] ? RegionPixels::kText : RegionPixels::kDrawing;
      }
    }
  // A small blot of drawing that touches text is a glyph reaching out of its box (an italic
  // tail, an accent): text. A mark that stands apart (a point of a scatter plot) stays drawing.
  const auto glyph_blot = static_cast<std::size_t>(std::max(8.0, std::round(60.0 * (W / 1600.0) * (W / 1600.0))));
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> blot;
  std::vector<std::uint8_t> seen(n, 0);
  for (std::size_t start = 0; start < n; ++start) {
    if (r.cls[start] != RegionPixels::kDrawing || seen[start]) continue;
    blot.clear();
    bool touches_text = false;
    stack.push_back(static_cast<std::uint32_t>(start));
    seen[start] = 1;
    while (!stack.empty()) {
      const std::uint32_t k = stack.back();
      stack.pop_back();
      blot.push_back(k);
      const std::uint32_t x = k % r.w;
      const std::uint32_t y = k / r.w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const std::int64_t nx = static_cast<std::int64_t>(x) + dx;
          const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
          if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= r.w || ny >= r.h) continue;
          const auto m = static_cast<std::size_t>(ny) * r.w + static_cast<std::size_t>(nx);
          if (r.cls[m] == RegionPixels::kText) touches_text = true;
          if (r.cls[m] == RegionPixels::kDrawing && !seen[m]) {
            seen[m] = 1;
            stack.push_back(static_cast<std::uint32_t>(m));
          }
        }
    }
    if (touches_text && blot.size() < glyph_blot)
      for (const std::uint32_t k : blot) r.cls[k] = RegionPixels::kText;
  }
  return r;
}

// The drawing's extent in region pixels, leaving out a few of its outermost pixels each way (stray
// ink far from the rest: half a percent of the drawing, at most 20 pixels at a 1600-pixel render);
// `drawing` counts all its pixels.
PixelBox drawing_core(const RegionPixels& r, double scale, std::uint64_t& drawing) {
  std::vector<std::uint64_t> columns(r.w, 0), rows(r.h, 0);
  drawing = 0;
  for (std::uint32_t y = 0; y < r.h; ++y)
    for (std::uint32_t x = 0; x < r.w; ++x)
      if (r.cls[static_cast<std::size_t>(y) * r.w + x] == RegionPixels::kDrawing) {
        ++columns[x];
        ++rows[y];
        ++drawing;
      }
  PixelBox core;
  if (drawing == 0) return core;
  const auto skip = std::min<std::uint64_t>(drawing / 200, static_cast<std::uint64_t>(20.0 * scale * scale));
  core.left = first_past(columns.begin(), columns.end(), skip);
  core.right = static_cast<std::int64_t>(r.w) - first_past(columns.rbegin(), columns.rend(), skip);
  core.top = first_past(rows.begin(), rows.end(), skip);
  core.bottom = static_cast<std::int64_t>(r.h) - first_past(rows.rbegin(), rows.rend(), skip);
  return core;
}

RegionInk region_ink(const RenderedPage& page, const RegionPixels& r, const PixelBox& core, std::uint64_t drawing,
                     const std::optional<std::string>& label) {
  RegionInk ink;
  ink.area = static_cast<std::uint64_t>(r.w) * r.h;
  for (const auto c : r.cls) {
    ink.text += c == RegionPixels::kText ? 1 : 0;
    ink.rules += c == RegionPixels::kRule ? 1 : 0;
  }
  ink.drawing = drawing;
  ink.scale = page.width / 1600.0;
  if (drawing > 0)
    ink.drawing_box = LayoutBox{label, (r.span.left + core.left) / static_cast<double>(page.width),
                                (r.span.top + core.top) / static_cast<double>(page.height),
                                core.width() / static_cast<double>(page.width),
                                core.height() / static_cast<double>(page.height)};
  return ink;
}

}  // namespace

RegionInk measure_region_ink(const RenderedPage& page, const LayoutBox& region, const std::vector<PageChar>& chars) {
  const RegionPixels r = classify(page, region, chars);
  std::uint64_t drawing = 0;
  const PixelBox core = drawing_core(r, page.width / 1600.0, drawing);
  return region_ink(page, r, core, drawing, region.label);
}

bool is_text_region(const RegionInk& ink) {
  if (ink.area == 0) return false;
  const double noise = std::max(kNoisePixels * ink.scale * ink.scale, kNoiseShare * static_cast<double>(ink.area));
  return static_cast<double>(ink.drawing) < noise || ink.drawing_box.width < kMinDrawingWidth ||
         ink.drawing_box.height < kMinDrawingHeight;
}

namespace {

// One cut: none for text, the region itself when nothing is to be cut, else the smaller box.
// With `judge_only` the region is only judged, never cut.
std::optional<LayoutBox> cut_to_figure(const RenderedPage& page, const LayoutBox& region,
                                       const std::vector<PageChar>& chars, bool judge_only) {
  const RegionPixels r = classify(page, region, chars);
  if (r.w == 0 || r.h == 0) return region;
  const double W = page.width;
  const double H = page.height;
  std::uint64_t drawing = 0;
  PixelBox core = drawing_core(r, page.width / 1600.0, drawing);
  if (is_text_region(region_ink(page, r, core, drawing, region.label))) return std::nullopt;
  if (judge_only) return region;

  // Rules that touch the drawing belong to it (axes, frames, the rules of a table drawn with it).
  std::vector<PixelBox> rules;
  for (std::uint32_t y = 0; y < r.h; ++y) {
    const std::uint8_t* row = r.cls.data() + static_cast<std::size_t>(y) * r.w;
    for (std::uint32_t x = 0; x < r.w;) {
      if (row[x] != RegionPixels::kRule) {
        ++x;
        continue;
      }
      std::uint32_t end = x;
      while (end < r.w && row[end] == RegionPixels::kRule) ++end;
      if (end - x >= 2 * r.thin) rules.push_back({x, y, end, y + 1});
      x = end;
    }
  }
  for (std::uint32_t x = 0; x < r.w; ++x) {
    for (std::uint32_t y = 0; y < r.h;) {
      if (r.cls[static_cast<std::size_t>(y) * r.w + x] != RegionPixels::kRule) {
        ++y;
        continue;
      }
      std::uint32_t end = y;
      while (end < r.h && r.cls[static_cast<std::size_t>(end) * r.w + x] == RegionPixels::kRule) ++end;
      if (end - y >= 2 * r.thin) rules.push_back({x, y, x + 1, end});
      y = end;
    }
  }
  const auto near = static_cast<std::int64_t>(std::round(0.02 * H));
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& rule : rules) {
      if (!core.meets(rule, near)) continue;
      const PixelBox before = core;
      core.unite(rule);
      grown = grown || before.left != core.left || before.top != core.top || before.right != core.right ||
              before.bottom != core.bottom;
    }
  }

  // The region's text in runs: runs of characters along one line, cut where a gap wider than
  // their height separates them (columns, table cells, labels side by side). Body text is set
  // upright, in the page's body type and made of words: a run whose characters are mostly wider
  // than tall is set sideways (the labels under a dendrogram, a rotated axis title), one in another
  // font or size is the figure's own (a plot title), and one of digits and signs is a row of tick
  // labels or values.
  const BodyType body_type = body_type_of(chars);
  struct CharRun {
    PixelBox box;
    std::size_t chars = 0;
    std::size_t upright = 0;
    std::size_t letters = 0;
    std::size_t body_type = 0;
    void add(const PixelBox& c, bool letter, bool in_body_type) {
      box = chars == 0 ? c : (box.unite(c), box);
      ++chars;
      upright += c.height() >= c.width() ? 1 : 0;
      letters += letter ? 1 : 0;
      body_type += in_body_type ? 1 : 0;
    }
    bool reads_as_prose() const { return 2 * upright >= chars && 2 * letters >= chars && 2 * body_type >= chars; }
  };
  struct CharBox {
    PixelBox b;
    bool letter = false;
    bool body_type = false;
  };
  std::vector<CharBox> boxes;
  for (const auto& c : chars) {
    if (!usable_char(c)) continue;
    PixelBox b{static_cast<std::int64_t>(std::floor(c.x0 * W)) - r.span.left,
               static_cast<std::int64_t>(std::floor(c.y0 * H)) - r.span.top,
               static_cast<std::int64_t>(std::ceil(c.x1 * W)) - r.span.left,
               static_cast<std::int64_t>(std::ceil(c.y1 * H)) - r.span.top};
    if (b.right <= 0 || b.bottom <= 0 || b.left >= r.w || b.top >= r.h) continue;
    b.left = std::max<std::int64_t>(b.left, 0);
    b.top = std::max<std::int64_t>(b.top, 0);
    b.right = std::min<std::int64_t>(b.right, r.w);
    b.bottom = std::min<std::int64_t>(b.bottom, r.h);
    const bool letter = c.ch < 0x80 ? ((c.ch | 0x20) >= 'a' && (c.ch | 0x20) <= 'z')
                                    : u_hasBinaryProperty(static_cast<UChar32>(c.ch), UCHAR_ALPHABETIC) != 0;
    boxes.push_back({b, letter, body_type.matches(c)});
  }
  // In the text layer's order, a character continues the run before it when it stands on the
  // run's line (their middle halves overlap) close after its end.
  auto middle_top = [](const PixelBox& b) { return b.top + b.height() / 4; };
  auto middle_bottom = [](const PixelBox& b) { return b.bottom - b.height() / 4; };
  std::vector<CharRun> runs;
  for (const auto& c : boxes) {
    bool continues = false;
    if (!runs.empty()) {
      const PixelBox& run = runs.back().box;
      const std::int64_t gap = c.b.left - run.right;
      const std::int64_t height = std::max(c.b.height(), run.height());
      continues = middle_top(c.b) < middle_bottom(run) && middle_top(run) < middle_bottom(c.b) &&
                  gap <= height && gap >= -height;
    }
    if (!continues) runs.emplace_back();
    runs.back().add(c.b, c.letter, c.body_type);
  }

  // Text beside the drawing (within the reach of its sides) may belong to it. Above and below,
  // runs close to it go with it (labels, a legend, a title, an axis title, a short caption)
  // unless they are as wide as the drawing and read as prose: the first such run, or one far away,
  // starts the body text around the figure, and the lines that continue its paragraph towards the
  // figure go with the body.
  const auto beside = static_cast<std::int64_t>(std::round(0.06 * W));
  auto within_reach = [&](const CharRun& p) {
    return p.box.right > core.left - beside && p.box.left < core.right + beside;
  };
  auto body = [&](const CharRun& p, std::int64_t gap) {
    return gap > 4 * p.box.height() + near / 2 || (p.box.width() * 10 > core.width() * 9 && p.reads_as_prose());
  };
  std::vector<CharRun> reach;
  for (const auto& p : runs)
    if (within_reach(p)) reach.push_back(p);
  // Walks the runs on one side of the drawing, nearest first, and keeps those that go with it.
  std::vector<PixelBox> taken;
  auto walk = [&](std::vector<CharRun> side, auto distance, std::int64_t edge, bool up) {
    std::sort(side.begin(), side.end(),
              [&](const CharRun& a, const CharRun& b) { return distance(a.box, edge) < distance(b.box, edge); });
    std::vector<PixelBox> kept;
    std::int64_t reached = edge;
    for (const auto& p : side) {
      if (!body(p, std::max<std::int64_t>(distance(p.box, reached), 0))) {
        kept.push_back(p.box);
        reached = up ? std::min(reached, p.box.top) : std::max(reached, p.box.bottom);
        continue;
      }
      // The body's paragraph reaches towards the figure through lines set close under each other.
      std::int64_t border = up ? p.box.bottom : p.box.top;
      for (bool more = true; more;) {
        more = false;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
          const std::int64_t gap = up ? it->top - border : border - it->bottom;
          if (gap <= it->height() * 6 / 10) {
            border = up ? std::max(border, it->bottom) : std::min(border, it->top);
            kept.erase(it);
            more = true;
            break;
          }
        }
      }
      break;
    }
    for (const auto& k : kept) taken.push_back(k);
  };
  std::vector<CharRun> above, below;
  for (const auto& p : reach) {
    if (p.box.bottom <= core.top) above.push_back(p);
    if (p.box.top >= core.bottom) below.push_back(p);
  }
  walk(above, [](const PixelBox& p, std::int64_t edge) { return edge - p.bottom; }, core.top, true);
  walk(below, [](const PixelBox& p, std::int64_t edge) { return p.top - edge; }, core.bottom, false);
  PixelBox figure = core;
  for (const auto& t : taken) figure.unite(t);
  for (const auto& p : reach)
    if (p.box.bottom > figure.top && p.box.top < figure.bottom) {
      figure.left = std::min(figure.left, p.box.left);
      figure.right = std::max(figure.right, p.box.right);
    }

  const auto pad = static_cast<std::int64_t>(std::round(0.006 * W));
  figure.left = std::max<std::int64_t>(figure.left - pad, 0);
  figure.top = std::max<std::int64_t>(figure.top - pad, 0);
  figure.right = std::min<std::int64_t>(figure.right + pad, r.w);
  figure.bottom = std::min<std::int64_t>(figure.bottom + pad, r.h);
  // Nearly the whole region: keep it as found.
  if (figure.width() * 100 >= static_cast<std::int64_t>(r.w) * 97 &&
      figure.height() * 100 >= static_cast<std::int64_t>(r.h) * 97)
    return region;
  return LayoutBox{region.label, (r.span.left + figure.left) / W, (r.span.top + figure.top) / H, figure.width() / W,
                   figure.height() / H};
}

}  // namespace

std::optional<LayoutBox> figure_part_of_region(const RenderedPage& page, const LayoutBox& region,
                                               const std::vector<PageChar>& chars) {
  if (chars.empty()) return region;
  auto cut = cut_to_figure(page, region, chars, false);
  if (!cut) return std::nullopt;
  // A cut region is judged again on its own: rules that were short beside the whole region may
  // frame all of what is left (a boxed table cut out of the text around it).
  const bool same = cut->x == region.x && cut->y == region.y && cut->width == region.width && cut->height == region.height;
  if (same) return cut;
  return cut_to_figure(page, *cut, chars, true);
}

}  // namespace papyrel::pdf
