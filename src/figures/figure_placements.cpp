/*
 * Finds where figures lie on a PDF's pages, as fractions of the page box measured from its top
 * left corner, by reading drawing operations without rendering. Each page tries three sources in
 * turn and stops at the first that gives a box: drawn forms, drawn images, then vector drawing
 * above a caption. Figures already extracted from a page hold back many of its boxes. The boxes of
 * the whole document then go through merge_placements, which joins fragments and makes the last
 * plausibility test. A requested abort ends the walk early, and what was found so far is still
 * merged.
 */
#include "figures/figure_placements.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "figures/content_stream.h"
#include "pdf/pdf_job_abort.h"
#include "utils/text.h"

namespace papyrel::figures {

using Kind = PdfObject::Kind;

namespace {

// Bounds the climb through parents, so a chain that loops back on itself still ends.
constexpr unsigned kMaxInheritance = 64;
// Operations of one page that a walk reads; a page's drawing past this many is read no further.
constexpr std::size_t kMaxPageOperations = 2000000;
// Painted shapes that the caption rule compares; further ones are not kept.
constexpr std::size_t kMaxDrawnShapes = 100000;

// Without a current job there is nothing to ask, and the walk is never aborted.
bool job_aborted() {
  auto abort = pdf::current_pdf_job_abort();
  return abort && abort->requested();
}

// Walks the page's operations in order, within the page's operation cap and the job's abort.
void walk_operations(std::string_view content, const std::function<void(const ContentOperation&)>& visit) {
  std::size_t seen = 0;
  for_each_content_operation_while(content, [&](const ContentOperation& op) {
    // Returning false ends the walk. The abort is polled only once in 4096 operations, which keeps
    // its cost off the other ones.
    if (++seen > kMaxPageOperations || (seen % 4096 == 0 && job_aborted())) return false;
    visit(op);
    return true;
  });
}

// Points gathered into their bounding box.
struct Bounds {
  // The first point sets both corners. Without this flag the box would start at a default
  // rectangle and could stretch to a place where nothing was drawn.
  bool empty = true;
  PdfRect rect;
  void add(std::pair<double, double> p) {
    if (empty) {
      rect = {p.first, p.second, p.first, p.second};
      empty = false;
      return;
    }
    rect.x0 = std::min(rect.x0, p.first);
    rect.y0 = std::min(rect.y0, p.second);
    rect.x1 = std::max(rect.x1, p.first);
    rect.y1 = std::max(rect.y1, p.second);
  }
};

// What was already extracted, by page. A figure of unknown size counts in `pages` but not in the
// two maps, so a page can be listed without a measured area.
struct EmbeddedTables {
  std::set<std::uint32_t> pages;
  std::map<std::uint32_t, std::uint64_t> max_area;          // max_embedded_pixel_area_by_page
  std::map<std::uint32_t, std::uint32_t> largest_min_side;  // over figures with both sizes known
};

EmbeddedTables embedded_tables(const std::vector<FigureRecord>& embedded) {
  EmbeddedTables t;
  for (const auto& f : embedded) {
    t.pages.insert(f.page);
    if (!f.width || !f.height) continue;
    // Widened before the multiplication: 70000 by 70000 pixels is 4.9 billion, more than 32 bits
    // hold.
    const std::uint64_t area = static_cast<std::uint64_t>(*f.width) * *f.height;
    if (area != 0) t.max_area[f.page] = std::max(t.max_area[f.page], area);
    auto& side = t.largest_min_side[f.page];
    // The two maxima may come from different figures: 800x300 and 500x400 give an area of 240000
    // from the first and a side of 400 from the second.
    side = std::max(side, std::min(*f.width, *f.height));
  }
  return t;
}

// Needs at least `count` items and ignores further ones. On false, `out` may be partly filled and
// must not be used.
bool read_numbers(const std::vector<PdfObject>& items, std::size_t count, double* out) {
  if (items.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!items[i].is_number()) return false;
    out[i] = items[i].number();
  }
  return true;
}

std::optional<Matrix> matrix_of(const std::vector<PdfObject>& items) {
  double v[6];
  if (items.size() != 6 || !read_numbers(items, 6, v)) return std::nullopt;
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Treats the point as a row vector, x' = a*x + c*y + e and y' = b*x + d*y + f, which is the PDF
// convention and the one concat relies on.
std::pair<double, double> apply(const Matrix& m, double x, double y) {
  return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f};
}

// Needs at least one point. Callers pass all four corners of a rectangle, because a rotated matrix
// can make any of them the outermost.
PdfRect bounds_of(const std::vector<std::pair<double, double>>& points) {
  PdfRect r{points[0].first, points[0].second, points[0].first, points[0].second};
  for (const auto& [x, y] : points) {
    r.x0 = std::min(r.x0, x);
    r.y0 = std::min(r.y0, y);
    r.x1 = std::max(r.x1, x);
    r.y1 = std::max(r.y1, y);
  }
  return r;
}

// Follows "Parent" from the page, at most 64 dictionaries, until `found` accepts an entry.
template <class Found>
auto inherited(const PdfObjectSource& source, PdfObjectId page, Found found) -> decltype(found(PdfObject{})) {
  PdfObjectId current = page;
  for (unsigned i = 0; i < kMaxInheritance; ++i) {
    auto object = source.fetch(current);
    if (!object || !object->is(Kind::Dictionary)) return std::nullopt;
    // The nearest dictionary wins, and its entry is taken whole, with nothing merged in from
    // further up.
    if (auto hit = found(*object)) return hit;
    const PdfObject* parent = object->get("Parent");
    if (parent == nullptr || !parent->is(Kind::Reference)) return std::nullopt;
    current = parent->id;
  }
  return std::nullopt;
}

// The CropBox, else the MediaBox, that is an array of at least four elements (inherited); none
// when neither is, or when one of its first four elements is no number.
std::optional<PdfRect> page_box(const PdfObjectSource& source, PdfObjectId page) {
  // Both keys are tried on one dictionary before the climb goes on, so a page's own MediaBox is
  // taken ahead of a CropBox on its parent.
  auto box = inherited(source, page, [](const PdfObject& dict) -> std::optional<PdfObject> {
    for (const char* key : {"CropBox", "MediaBox"}) {
      const PdfObject* v = dict.get(key);
      if (v != nullptr && v->is(Kind::Array) && v->items.size() >= 4) return *v;
    }
    return std::nullopt;
  });
  if (!box) return std::nullopt;
  double v[4];
  if (!read_numbers(box->items, 4, v)) return std::nullopt;
  // A PDF rectangle may name any two opposite corners, so they are put in order here and width and
  // height come out non-negative.
  return PdfRect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

std::optional<PdfObject> page_xobjects(const PdfObjectSource& source, PdfObjectId page) {
  auto resources = inherited(source, page, [](const PdfObject& dict) -> std::optional<PdfObject> {
    if (const PdfObject* r = dict.get("Resources")) return *r;
    return std::nullopt;
  });
  if (!resources) return std::nullopt;
  auto dict = figures::resolve_dictionary(source, *resources);
  if (!dict) return std::nullopt;
  const PdfObject* xobjects = dict->get("XObject");
  if (xobjects == nullptr) return std::nullopt;
  return resolve_dictionary(source, *xobjects);
}

// The page-box clip of a raw rectangle: offsets d (min side) and e (max side) from the page box's
// minimum corner, or none when the clipped size is at most one point either way.
struct Clip {
  double dx, dy, ex, ey;
};

std::optional<Clip> clip_to_page(const PdfRect& r, const PdfRect& box, double W, double H) {
  // std::min would hand back a NaN given as its first argument, so a far edge that is NaN is
  // replaced by the page's edge.
  auto far_edge = [](double diff, double limit) { return std::isnan(diff) ? limit : std::min(diff, limit); };
  Clip c{std::max(r.x0 - box.x0, 0.0), std::max(r.y0 - box.y0, 0.0), far_edge(r.x1 - box.x0, W),
         far_edge(r.y1 - box.y0, H)};
  // Written as negated comparisons so that a NaN near edge, which std::max lets through, is
  // rejected too.
  if (!(c.ex - c.dx > 1.0) || !(c.ey - c.dy > 1.0)) return std::nullopt;
  return c;
}

// Turns the clip into page fractions and flips the vertical axis, since PDF y grows upwards. On a
// page 800 high, a clip from 400 to 700 gets y = (800 - 700) / 800 = 0.125. The corner stops at
// 0.98 so that the minimum size of 0.02 still fits on the page.
FigurePlacement fractions(const Clip& c, double W, double H, double g, double h, std::uint32_t page) {
  FigurePlacement p;
  p.page = page;
  p.x = std::clamp(c.dx / W, 0.0, 0.98);
  p.y = std::clamp((H - c.ey) / H, 0.0, 0.98);
  p.width = std::min(std::max(g, 0.02), 1.0 - p.x);
  p.height = std::min(std::max(h, 0.02), 1.0 - p.y);
  return p;
}

// Decides whether a box adds something to the figures already extracted from its page. Without a
// measured figure it passes. Otherwise it must be large beside a small raster, or be a form over a
// tenth of the page. With a 300x200 raster the limit is 2.2 * 60000 = 132000 square points, so on
// a 600x800 page a box covering 0.3 (144000) passes, and one covering 0.25 (120000) passes only as
// a form.
bool placement_survives_embedded_rasters(const EmbeddedTables& t, std::uint32_t page, const FigurePlacement& box,
                                         double W, double H, bool form) {
  if (t.pages.empty() || t.pages.count(page) == 0) return true;
  const auto area_it = t.max_area.find(page);
  const std::uint64_t E = area_it == t.max_area.end() ? 0 : area_it->second;
  if (E == 0) return true;
  const auto side_it = t.largest_min_side.find(page);
  const bool small = side_it != t.largest_min_side.end() && side_it->second >= 1 && side_it->second <= 420;
  if (small && W * H * box.width * box.height > 2.2 * static_cast<double>(E)) return true;
  return form && box.width * box.height > 0.1;
}

struct RawRect {
  PdfRect rect;
  bool form = false;
};

// Step one of a page: the rectangles where Forms and images are drawn.
std::vector<RawRect> drawn_xobjects(std::string_view content, const PdfObjectSource& source,
                                    const PdfObject& xobjects) {
  std::vector<RawRect> out;
  Matrix ctm;
  std::vector<Matrix> stack;
  walk_operations(content, [&](const ContentOperation& op) {
    if (op.op == "q") {
      stack.push_back(ctm);
    } else if (op.op == "Q") {
      // A Q without a matching q is ignored and the current matrix stays.
      if (!stack.empty()) {
        ctm = stack.back();
        stack.pop_back();
      }
    } else if (op.op == "cm") {
      double v[6];
      // The new matrix goes first and the old one second. With a shift of 100 in force, scaling by
      // 2 takes x = 10 to 120; the other order would give 220.
      if (read_numbers(op.operands, 6, v)) ctm = concat(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, ctm);
    } else if (op.op == "Do") {
      if (op.operands.empty() || !op.operands[0].is(Kind::Name)) return;
      const PdfObject* entry = xobjects.get(op.operands[0].text);
      if (entry == nullptr || !entry->is(Kind::Reference)) return;
      auto stream = source.fetch(entry->id);
      if (!stream || !stream->is(Kind::Stream)) return;
      const PdfObject* subtype = stream->get("Subtype");
      if (subtype == nullptr || !subtype->is(Kind::Name)) return;
      if (subtype->text == "Form") {
        const PdfObject* bbox = stream->get("BBox");
        double b[4];
        // A form without four numbers in its BBox has no known extent and is skipped, whereas an
        // unusable Matrix merely leaves the default one.
        if (bbox == nullptr || !bbox->is(Kind::Array) || !read_numbers(bbox->items, 4, b)) return;
        Matrix form;
        if (const PdfObject* m = stream->get("Matrix"); m != nullptr && m->is(Kind::Array))
          if (auto parsed = matrix_of(m->items)) form = *parsed;
        const Matrix full = concat(form, ctm);
        out.push_back({bounds_of({apply(full, b[0], b[1]), apply(full, b[2], b[1]), apply(full, b[0], b[3]),
                                  apply(full, b[2], b[3])}),
                       true});
      } else if (subtype->text == "Image") {
        // An image always fills the unit square, so the current matrix alone places it: 200 0 0
        // 100 50 300 gives the rectangle from (50, 300) to (250, 400).
        out.push_back({bounds_of({apply(ctm, 0, 0), apply(ctm, 1, 0), apply(ctm, 0, 1), apply(ctm, 1, 1)}), false});
      }
    }
  });
  return out;
}

// Expects lower-case text. "figure" may stand anywhere, the other words only at the start, so "see
// figure 2" counts and "see table 2" does not.
bool caption_like(const std::string& lower) {
  return lower.rfind("fig", 0) == 0 || lower.find("figure") != std::string::npos || lower.rfind("table", 0) == 0 ||
         lower.rfind("scheme", 0) == 0;
}

// The region of vector drawing above the page's last caption-like text, in user space.
std::optional<PdfRect> drawing_above_caption(std::string_view content, const PdfRect& box, double W, double H) {
  Matrix ctm;
  std::vector<Matrix> stack;
  bool in_text = false;
  Matrix tm, tlm;
  double leading = 0.0;
  std::optional<double> caption_y;
  Bounds pending;
  std::vector<PdfRect> drawn;
  std::size_t painting = 0;
  // Moves are relative to the start of the current line, not to the text matrix, so both matrices
  // are set from the line matrix.
  auto next_line = [&](double tx, double ty) {
    tlm = concat(Matrix{1, 0, 0, 1, tx, ty}, tlm);
    tm = tlm;
  };
  // Points are transformed as they arrive, since the matrix may have changed by the time the path
  // is painted.
  auto add_point = [&](double x, double y) { pending.add(apply(ctm, x, y)); };
  auto show = [&](const std::string& text) {
    const std::string lower = utils::ascii_lower(utils::to_valid_utf8(text));
    if (!caption_like(lower)) return;
    // Overwritten by each match, so the last caption in content order sets the height. It is the
    // origin of the text in user space.
    caption_y = in_text ? apply(concat(tm, ctm), 0, 0).second : apply(ctm, 0, 0).second;
  };
  walk_operations(content, [&](const ContentOperation& op) {
    const std::string& o = op.op;
    double v[6];
    if (o == "q") {
      stack.push_back(ctm);
    } else if (o == "Q") {
      if (!stack.empty()) {
        ctm = stack.back();
        stack.pop_back();
      }
    } else if (o == "cm") {
      if (read_numbers(op.operands, 6, v)) ctm = concat(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, ctm);
    } else if (o == "BT") {
      in_text = true;
      tm = tlm = Matrix{};
    } else if (o == "ET") {
      in_text = false;
    } else if (o == "Tm") {
      if (read_numbers(op.operands, 6, v)) tm = tlm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (o == "Td" || o == "TD") {
      if (read_numbers(op.operands, 2, v)) {
        // TD also sets the leading: "0 -14 TD" makes it 14, and a later T* moves down by the same
        // 14.
        if (o == "TD") leading = -v[1];
        next_line(v[0], v[1]);
      }
    } else if (o == "TL") {
      if (read_numbers(op.operands, 1, v)) leading = v[0];
    } else if (o == "T*" || o == "'" || o == "\"") {
      next_line(0, -leading);
    } else if (o == "Tj") {
      if (!op.operands.empty() && op.operands[0].is(Kind::String)) show(op.operands[0].text);
    } else if (o == "TJ") {
      if (!op.operands.empty() && op.operands[0].is(Kind::Array)) {
        // Kerning can split a word over several strings, so the pieces are joined before the test;
        // the numbers between them are skipped.
        std::string joined;
        for (const auto& item : op.operands[0].items)
          if (item.is(Kind::String)) joined += item.text;
        show(joined);
      }
    } else if (o == "m") {
      if (op.operands.size() == 2 && read_numbers(op.operands, 2, v)) add_point(v[0], v[1]);
    } else if (o == "l" || o == "c" || o == "v" || o == "y") {
      // The last two operands are the segment's end point. Control points of curves are left out,
      // so the box follows the points the path passes through.
      const auto n = op.operands.size();
      if (n >= 2 && op.operands[n - 2].is_number() && op.operands[n - 1].is_number())
        add_point(op.operands[n - 2].number(), op.operands[n - 1].number());
    } else if (o == "re") {
      if (op.operands.size() == 4 && read_numbers(op.operands, 4, v)) {
        add_point(v[0], v[1]);
        add_point(v[0] + v[2], v[1]);
        add_point(v[0], v[1] + v[3]);
        add_point(v[0] + v[2], v[1] + v[3]);
      }
    } else if (o == "B" || o == "F" || o == "S" || o == "b" || o == "f" || o == "n" || o == "s") {
      // Counts painting steps even when no points are pending or the shape cap is reached. The
      // points gathered since the previous such operator become one shape.
      ++painting;
      if (!pending.empty) {
        if (drawn.size() < kMaxDrawnShapes) drawn.push_back(pending.rect);
        pending = Bounds{};
      }
    }
  });
  if (!pending.empty && drawn.size() < kMaxDrawnShapes) drawn.push_back(pending.rect);
  if (!caption_y) return std::nullopt;
  std::optional<PdfRect> unite;
  for (const auto& r : drawn) {
    // Keeps shapes clear of the caption and the page's top, and drops thin or tiny ones. On a page
    // 800 high, a shape must start 16 points above the caption, end 28 below the top, be 28 wide
    // and cover about 77 square points. Width is measured against the page height too.
    const bool keep = r.y0 >= *caption_y + 0.02 * H && r.y1 <= box.y1 - 0.055 * H + 0.02 * H &&
                      r.width() >= 0.035 * H && r.width() * r.height() >= 0.00012 * H * H;
    if (!keep) continue;
    if (!unite) {
      unite = r;
    } else {
      unite->x0 = std::min(unite->x0, r.x0);
      unite->y0 = std::min(unite->y0, r.y0);
      unite->x1 = std::max(unite->x1, r.x1);
      unite->y1 = std::max(unite->y1, r.y1);
    }
  }
  // Fewer than eight painting steps are taken as rules or frames and not as a drawing.
  if (painting < 8 || !unite) return std::nullopt;
  const double share = unite->width() * unite->height() / (W * H);
  if (!(share >= 0.045 && share <= 0.88)) return std::nullopt;
  return unite;
}

// The first source that yields a box settles the page, so images are not looked at once a form was
// accepted, and the caption rule runs only when both gave nothing.
std::vector<FigurePlacement> page_placements(const PdfObjectSource& source, std::uint32_t number, PdfObjectId page,
                                             const EmbeddedTables& tables) {
  std::vector<FigurePlacement> out;
  auto box = page_box(source, page);
  if (!box) return out;
  const double W = std::max(box->width(), 0.0);
  const double H = std::max(box->height(), 0.0);
  std::optional<std::string> content;
  // Fetched on first use and then shared by both walks; a failed fetch counts as an empty page.
  // The view points into `content`, which lives until the function returns.
  auto page_content = [&]() -> std::string_view {
    if (!content) content = source.page_content(page).value_or(std::string());
    return *content;
  };

  std::vector<RawRect> raw;
  if (auto xobjects = page_xobjects(source, page)) raw = drawn_xobjects(page_content(), source, *xobjects);

  if (W > 0 && H > 0) {
    for (const auto& r : raw) {
      if (!r.form) continue;
      const double fw = std::max(r.rect.width(), 0.0) / W;
      const double fh = std::max(r.rect.height(), 0.0) / H;
      // Forms face looser limits than images, measured before clipping. A form of 120x80 points on
      // a 600x800 page covers 0.02 and passes here, though normalize_placement_rect would ask for
      // 0.045. Such a piece can still grow in merge_placements; left alone, it is dropped there.
      if (fw < 0.04 || fh < 0.02 || fw * fh < 0.012 || std::min(fw, fh) < 0.06 || fw * fh > 0.88 || W <= 1 || H <= 1)
        continue;
      auto clip = clip_to_page(r.rect, *box, W, H);
      if (!clip) continue;
      auto p = fractions(*clip, W, H, (clip->ex - clip->dx) / W, (clip->ey - clip->dy) / H, number);
      if (placement_survives_embedded_rasters(tables, number, p, W, H, true)) out.push_back(p);
    }
    if (!out.empty()) return out;
  }
  for (const auto& r : raw) {
    if (r.form) continue;
    auto p = normalize_placement_rect(r.rect, *box);
    if (!p) continue;
    // normalize_placement_rect does not know the page and leaves 0.
    p->page = number;
    if (placement_survives_embedded_rasters(tables, number, *p, W, H, false) &&
        is_plausible_placement_box(p->x, p->y, p->width, p->height))
      out.push_back(*p);
  }
  if (!out.empty()) return out;

  if (!(W > 0 && H > 0)) return out;
  auto drawing = drawing_above_caption(page_content(), *box, W, H);
  if (!drawing) return out;
  auto p = normalize_placement_rect(*drawing, *box);
  if (!p) return out;
  // A drawing found by its caption is the weakest evidence, so one measured embedded figure on the
  // page is enough to drop it, whatever the sizes.
  if (tables.pages.count(number) != 0 && tables.max_area.count(number) != 0) return out;
  p->page = number;
  if (is_plausible_placement_box(p->x, p->y, p->width, p->height)) out.push_back(*p);
  return out;
}

double area(const FigurePlacement& p) { return p.width * p.height; }

double intersection(const FigurePlacement& a, const FigurePlacement& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Each side is clamped by itself, because two negative overlaps would otherwise multiply into a
  // positive area.
  return std::max(w, 0.0) * std::max(h, 0.0);
}

// Shared area over united area, from 0 to 1. Two boxes of 0.4 by 0.4 shifted sideways by 0.1 share
// 0.12 of 0.20, which gives 0.6.
double iou(const FigurePlacement& a, const FigurePlacement& b) {
  const double i = intersection(a, b);
  const double u = area(a) + area(b) - i;
  return u > 0 ? i / u : 0.0;
}

// Takes the page of `a`, so both boxes have to be on the same page.
FigurePlacement unite(const FigurePlacement& a, const FigurePlacement& b) {
  FigurePlacement u;
  u.page = a.page;
  u.x = std::min(a.x, b.x);
  u.y = std::min(a.y, b.y);
  u.width = std::min(std::max(a.x + a.width, b.x + b.width) - u.x, 1.0);
  u.height = std::min(std::max(a.y + a.height, b.y + b.height) - u.y, 1.0);
  return u;
}

// Distance between two intervals, 0 when they touch or overlap.
double gap(double a0, double a1, double b0, double b1) {
  if (b0 > a1) return b0 - a1;
  if (a0 > b1) return a0 - b1;
  return 0.0;
}

}  // namespace

// The result applies `m` first and `t` second; swapping the arguments gives a different transform.
Matrix concat(const Matrix& m, const Matrix& t) {
  return Matrix{m.a * t.a + m.b * t.c,       m.a * t.b + m.b * t.d,       m.c * t.a + m.d * t.c,
                m.c * t.b + m.d * t.d,       m.e * t.a + m.f * t.c + t.e, m.e * t.b + m.f * t.d + t.f};
}

bool is_plausible_placement_box(double x, double y, double w, double h) {
  const double a = w * h;
  const double ratio = h / std::max(w, 1e-9);
  return std::min(w, h) >= 0.1 && a >= 0.045 && a <= 0.88 && w >= 0.2 && h >= 0.16 && ratio >= 0.3125 &&
         ratio <= 3.2 && !(h > 0.22 && w < 0.22 && y < 0.09) && !(w < 0.18 && h > 0.2) && !(w > 0.3 && h < 0.12);
}

std::optional<FigurePlacement> normalize_placement_rect(const PdfRect& raw, const PdfRect& page_box) {
  const double W = std::max(page_box.width(), 0.0);
  const double H = std::max(page_box.height(), 0.0);
  // Width and height are divisors below, so an empty or degenerate page box is refused first.
  if (W <= 1 || H <= 1) return std::nullopt;
  auto clip = clip_to_page(raw, page_box, W, H);
  if (!clip) return std::nullopt;
  const double g = (clip->ex - clip->dx) / W;
  const double h = (clip->ey - clip->dy) / H;
  // Tests the clipped size before fractions raises small sides to its minimum.
  if (g * h > 0.88 || std::min(g, h) < 0.1 || g * h < 0.045) return std::nullopt;
  auto p = fractions(*clip, W, H, g, h, 0);
  if (!is_plausible_placement_box(p.x, p.y, p.width, p.height)) return std::nullopt;
  return p;
}

std::vector<FigurePlacement> merge_placements(std::vector<FigurePlacement> all) {
  // The next two passes depend on this order: one compares a box only with the last kept one, the
  // other takes each page as one unbroken run.
  std::stable_sort(all.begin(), all.end(), [](const FigurePlacement& a, const FigurePlacement& b) {
    if (a.page != b.page) return a.page < b.page;
    // Values that do not compare (NaN) count as equal.
    if (a.y < b.y) return true;
    if (b.y < a.y) return false;
    return a.x < b.x;
  });
  std::vector<FigurePlacement> merged;
  for (const auto& p : all) {
    // Joins near duplicates, such as the same picture drawn twice.
    if (!merged.empty() && merged.back().page == p.page && iou(merged.back(), p) > 0.72) {
      merged.back() = unite(merged.back(), p);
    } else {
      merged.push_back(p);
    }
  }
  std::vector<FigurePlacement> out;
  for (std::size_t start = 0; start < merged.size();) {
    std::size_t end = start;
    while (end < merged.size() && merged[end].page == merged[start].page) ++end;
    std::vector<FigurePlacement> boxes(merged.begin() + static_cast<std::ptrdiff_t>(start),
                                       merged.begin() + static_cast<std::ptrdiff_t>(end));
    // Repeated because a united box is larger and may now reach one it missed before. Each round
    // that changes something leaves fewer boxes, so the loop ends.
    for (bool changed = true; changed;) {
      changed = false;
      std::vector<FigurePlacement> kept;
      for (const auto& b : boxes) {
        auto target = std::find_if(kept.begin(), kept.end(), [&](const FigurePlacement& k) {
          // Joins boxes that overlap somewhat or lie close in both directions. Panels at x 0.1 to
          // 0.4 and 0.43 to 0.8 in the same row are 0.03 apart and become one figure.
          return iou(k, b) > 0.15 ||
                 (gap(k.x, k.x + k.width, b.x, b.x + b.width) <= 0.045 && gap(k.y, k.y + k.height, b.y, b.y + b.height) <= 0.045);
        });
        if (target != kept.end()) {
          *target = unite(*target, b);
          changed = true;
        } else {
          kept.push_back(b);
        }
      }
      boxes = std::move(kept);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const double own = std::max(area(boxes[i]), 1e-9);
      bool contained = false;
      for (std::size_t j = 0; j < boxes.size() && !contained; ++j)
        contained = j != i && 0.92 * area(boxes[j]) > area(boxes[i]) && intersection(boxes[i], boxes[j]) >= 0.72 * own;
      // Plausibility is tested only after joining, so small pieces get the chance to form a figure
      // first, and a union that has grown too large is dropped.
      if (!contained && is_plausible_placement_box(boxes[i].x, boxes[i].y, boxes[i].width, boxes[i].height))
        out.push_back(boxes[i]);
    }
    start = end;
  }
  // Joining can move a box's top edge upwards, so the order is restored. Boxes with equal y keep
  // their earlier order.
  std::stable_sort(out.begin(), out.end(), [](const FigurePlacement& a, const FigurePlacement& b) {
    if (a.page != b.page) return a.page < b.page;
    return a.y < b.y;
  });
  return out;
}

std::vector<FigurePlacement> find_figure_placements_in(const PdfObjectSource& source,
                                                       const std::vector<FigureRecord>& embedded) {
  const EmbeddedTables tables = embedded_tables(embedded);
  std::vector<FigurePlacement> all;
  for (const auto& [number, page] : source.pages()) {
    // An abort is not an error here: the pages done so far are merged and returned.
    if (job_aborted()) break;
    auto found = page_placements(source, number, page, tables);
    all.insert(all.end(), found.begin(), found.end());
  }
  return merge_placements(std::move(all));
}

Result<std::vector<FigurePlacement>> find_figure_placements(const std::string& pdf_path,
                                                            const std::vector<FigureRecord>& embedded) {
  PAPYREL_TRY(auto source, open_pdf_objects(pdf_path));
  return find_figure_placements_in(*source, embedded);
}

// Gives the pages that have both a placement and an embedded figure, each once; either list being
// empty gives an empty set.
std::set<std::uint32_t> placement_pages_with_embedded_figures(const std::vector<FigurePlacement>& placements,
                                                              const std::vector<FigureRecord>& embedded) {
  std::set<std::uint32_t> embedded_pages;
  for (const auto& f : embedded) embedded_pages.insert(f.page);
  std::set<std::uint32_t> out;
  for (const auto& p : placements)
    if (embedded_pages.count(p.page) != 0) out.insert(p.page);
  return out;
}

}  // namespace papyrel::figures
