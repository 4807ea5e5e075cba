#include "figures/image_cover.h"

#include <algorithm>
#include <optional>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "pdf/page_guard.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_job_abort.h"

namespace papyrel::figures {

namespace {

// A device that only looks at where images land.
struct CoverDevice {
  fz_device super;
  fz_rect page;
  double page_area;
  double largest;
};

void note_image(fz_context*, fz_device* dev, fz_matrix ctm) {
  auto* d = reinterpret_cast<CoverDevice*>(dev);
  // An image fills the unit square under its matrix.
  const fz_rect drawn = fz_intersect_rect(fz_transform_rect(fz_unit_rect, ctm), d->page);
  if (fz_is_empty_rect(drawn) || !(d->page_area > 0)) return;
  const double area = static_cast<double>(drawn.x1 - drawn.x0) * static_cast<double>(drawn.y1 - drawn.y0);
  d->largest = std::max(d->largest, std::min(area / d->page_area, 1.0));
}

void cover_fill_image(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, float, fz_color_params) {
  note_image(ctx, dev, ctm);
}

void cover_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*, const float*,
                           float, fz_color_params) {
  note_image(ctx, dev, ctm);
}

// The largest share of the page (0-based index) one image covers, or none when the page cannot be
// run.
std::optional<double> page_cover(fz_context* ctx, pdf_document* doc, int index, fz_cookie* cookie) {
  fz_page* page = nullptr;
  CoverDevice* dev = nullptr;
  std::optional<double> out;
  fz_var(page);
  fz_var(dev);
  fz_var(out);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc->super, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    dev = fz_new_derived_device(ctx, CoverDevice);
    dev->super.fill_image = cover_fill_image;
    dev->super.fill_image_mask = cover_fill_image_mask;
    dev->page = bounds;
    dev->page_area = static_cast<double>(bounds.x1 - bounds.x0) * static_cast<double>(bounds.y1 - bounds.y0);
    dev->largest = 0.0;
    fz_run_page_contents(ctx, page, &dev->super, fz_identity, cookie);
    fz_close_device(ctx, &dev->super);
    out = dev->largest;
  }
  fz_always(ctx) {
    fz_drop_device(ctx, reinterpret_cast<fz_device*>(dev));
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) { out.reset(); }
  return out;
}

}  // namespace

Result<std::map<std::uint32_t, double>> largest_image_cover(const std::string& pdf_path,
                                                            const std::vector<std::uint32_t>& pages) {
  PAPYREL_TRY(auto document, pdf::load_pdf_document(pdf_path));
  fz_context* ctx = document.engine_context();
  pdf_document* doc = document.engine_document();
  std::map<std::uint32_t, double> cover;
  const std::uint32_t count = document.page_count();
  auto abort = pdf::current_pdf_job_abort();
  fz_cookie own_cookie{};
  fz_cookie* cookie = abort ? static_cast<fz_cookie*>(abort->engine_cookie()) : &own_cookie;
  for (const std::uint32_t page : pages) {
    if (abort && abort->requested()) break;
    if (page == 0 || page > count || cover.count(page) != 0) continue;
    // The engine runs the page as if drawing it, images loaded: a page past the job's limits is
    // left out like one that cannot be run.
    pdf_obj* page_obj = nullptr;
    fz_var(page_obj);
    fz_try(ctx) { page_obj = pdf_lookup_page_obj(ctx, doc, static_cast<int>(page - 1)); }
    fz_catch(ctx) { page_obj = nullptr; }
    if (page_obj == nullptr) continue;
    auto work = pdf::check_page_work(ctx, doc, page_obj, true);
    if (!work || *work == pdf::PageWork::past_limits) continue;
    if (auto share = page_cover(ctx, doc, static_cast<int>(page - 1), cookie)) cover[page] = *share;
  }
  return cover;
}

}  // namespace papyrel::figures
