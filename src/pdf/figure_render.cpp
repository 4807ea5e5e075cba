/*
 * Page hints from several sources are merged into one sorted list without duplicates, and the
 * candidates drawn from it are worked through one at a time. Each page yields a selection whose
 * tables, formulas and warnings are taken over first; its crops are then ordered by position and
 * handed to the save callback until a limit shared by all pages is reached. The engine-binding
 * entry point wraps this pass, so the pass itself runs over whatever renderer, detector loader and
 * saver it is given.
 */
#include "pdf/figure_render.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <mupdf/fitz/version.h>

#include "pdf/float_order.h"
#include "pdf/prefilter.h"

namespace papyrel::pdf {

// An absent kind or box leaves its key out altogether rather than writing null, so readers must
// test for the key.
void to_json(nlohmann::ordered_json& j, const DocumentImageRef& ref) {
  j = nlohmann::ordered_json::object();
  if (ref.kind) j["kind"] = *ref.kind;
  j["page"] = ref.page;
  j["relativePath"] = ref.relative_path;
  if (ref.bbox) j["bbox"] = *ref.bbox;
}

void to_json(nlohmann::ordered_json& j, const PdfImportProgress& progress) {
  j = nlohmann::ordered_json::object();
  j["phase"] = "render";
  j["page"] = progress.page;
  j["pageTotal"] = progress.page_total;
  j["message"] = progress.message;
}

// A failed render or encoding returns its error at once, which the caller turns into a warning for
// that page. Tables and formulas stay empty here.
Result<PageFigureSelection> render_full_page_figure(PageRenderer& renderer, const std::string& pdf_path,
                                                    std::uint32_t page, std::uint32_t width) {
  PAPYREL_TRY(auto rendered, renderer.render_page(pdf_path, page, width));
  PAPYREL_TRY(auto crop, encode_page_png(rendered));
  crop.page = rendered.page;
  PageFigureSelection selection;
  selection.crops.push_back(std::move(crop));
  return selection;
}

namespace {

bool full_page_mode(PdfFigureExtractionMode mode) { return mode == PdfFigureExtractionMode::RenderFullPage; }

// Top to bottom, then left to right, by the total order of doubles; no region sorts as (0, 0).
void sort_crops_by_position(std::vector<FigureCrop>& crops) {
  // The integer keys keep the comparison a valid ordering even when a coordinate is NaN, which
  // plain `<` on doubles would not. Regions at (x 0.5, y 0.1), (0.1, 0.3) and (0.2, 0.1) come out
  // as the third, the first, the second.
  auto key = [](const FigureCrop& c) {
    const double y = c.region ? c.region->y : 0.0;
    const double x = c.region ? c.region->x : 0.0;
    return std::make_pair(total_order_key(y), total_order_key(x));
  };
  // Stable, so crops with equal positions keep the selection's order and with it their numbers in
  // the asset names.
  std::stable_sort(crops.begin(), crops.end(), [&](const FigureCrop& a, const FigureCrop& b) { return key(a) < key(b); });
}

}  // namespace

FigureRenderResult render_figures_with_renderer(PageRenderer& renderer,
                                                const std::function<std::unique_ptr<LayoutDetector>()>& load_detector,
                                                const std::string& pdf_path, const std::string& document_id,
                                                const std::vector<std::string>& page_texts,
                                                const std::vector<std::uint32_t>& extra_pages,
                                                const std::vector<VectorFigureSeed>& seeds,
                                                const FigureRenderOptions& options, const DocumentAssetSaver& save,
                                                const PdfImportProgressSink& progress) {
  FigureRenderResult result;
  std::map<std::uint32_t, std::vector<LayoutBox>> seeds_by_page;
  for (const auto& seed : seeds) seeds_by_page[seed.page].push_back(seed.box);

  std::vector<std::uint32_t> extras = extra_pages;
  const auto page_count = static_cast<std::uint32_t>(page_texts.size());
  for (std::uint32_t p : cached_layout_region_pages(pdf_path, page_count)) extras.push_back(p);
  for (const auto& [page, boxes] : seeds_by_page) extras.push_back(page);
  std::sort(extras.begin(), extras.end());
  // `unique` drops only neighbouring duplicates, so the sort must come first; a page that is both
  // seeded and cached then counts once.
  extras.erase(std::unique(extras.begin(), extras.end()), extras.end());

  const auto candidates = figure_candidate_pages(page_texts, extras);
  if (candidates.empty()) {
    result.warnings.emplace_back(
        "No figure candidate pages found (no caption text, embedded raster, or vector placement hints).");
    return result;
  }
  if (!seeds.empty())
    result.warnings.push_back(fmt::format("Using {} vector Form placement seed(s) across {} page(s).", seeds.size(),
                                          seeds_by_page.size()));

  auto detector = load_detector();
  const bool full_page = full_page_mode(options.mode);
  std::size_t saved = 0;
  std::uint32_t started = 0;
  std::size_t rendered_pages = 0;
  // Lives outside the loop so that `page_seeds` can refer to it for a page without seeds, with no
  // copy of the box list.
  const std::vector<LayoutBox> no_seeds;
  for (const std::uint32_t page : candidates) {
    // Checked before a page starts, so an omitted page is neither rendered nor reported as
    // progress. The warning appears only if a candidate is still left; with a limit of 0 it comes
    // at the first one.
    if (saved >= options.max_figures) {
      result.warnings.push_back(
          fmt::format("Figure limit ({}) reached; remaining candidate pages were omitted.", options.max_figures));
      break;
    }
    // Counts pages that later fail too, so progress still reaches the total. For candidates 2, 7
    // and 9 the second event carries 2 of 3 while its message names page 7.
    ++started;
    if (progress)
      progress(PdfImportProgress{started, static_cast<std::uint32_t>(candidates.size()),
                                 fmt::format("Rendering page {} for figures\u2026", page)});
    const auto seeds_it = seeds_by_page.find(page);
    const std::vector<LayoutBox>& page_seeds = seeds_it == seeds_by_page.end() ? no_seeds : seeds_it->second;
    // Full-page mode uses neither the detector nor the seeds.
    auto selection = full_page ? render_full_page_figure(renderer, pdf_path, page, options.width)
                               : select_layout_figures(renderer, *detector, pdf_path, page, options.width, page_seeds);
    if (!selection) {
      result.warnings.push_back(fmt::format("Page {} figure render failed: {}", page, selection.error()));
      continue;
    }
    ++rendered_pages;
    // Taken before the save loop, so tables and formulas are kept even when the image limit cuts
    // that loop short or a save fails.
    for (auto& t : selection->tables) result.tables.push_back({std::move(t.rows), std::move(t.region), page});
    for (auto& f : selection->formulas) result.formulas.push_back({std::move(f.latex), std::move(f.region), page});
    for (auto& w : selection->warnings) result.warnings.push_back(std::move(w));

    sort_crops_by_position(selection->crops);
    std::size_t saved_on_page = 0;
    std::size_t k = 0;
    for (const auto& crop : selection->crops) {
      // Numbers the crop by its place on the page, whether or not it gets saved: if the second of
      // three fails, the names end in _1 and _3.
      ++k;
      // The limit can fall in the middle of a page: with 78 of 80 saved, a page with four crops
      // saves its first two.
      if (saved >= options.max_figures) break;
      // A view of the crop's own bytes with an explicit length, so zero bytes in the PNG do not
      // end it; it holds only as long as the crop does.
      const std::string_view bytes(reinterpret_cast<const char*>(crop.png.data()), crop.png.size());
      auto path = save(document_id, fmt::format("pdf_render_p{}_{}.png", crop.page, k), bytes);
      // A failed save uses up none of the limit, and the page's next crop is still tried.
      if (!path) {
        result.warnings.push_back(fmt::format("Could not save rendered figure: {}", path.error()));
        continue;
      }
      DocumentImageRef ref;
      if (crop.region && (crop.region->label == "table" || crop.region->label == "formula")) ref.kind = crop.region->label;
      ref.page = crop.page;
      ref.relative_path = std::move(*path);
      if (crop.region) ref.bbox = BBox{crop.region->x, crop.region->y, crop.region->width, crop.region->height};
      result.figures.push_back(std::move(ref));
      ++saved;
      ++saved_on_page;
    }
    // Any saved image on a seeded page is enough; it need not come from a seed's box.
    if (!page_seeds.empty() && saved_on_page > 0) result.seed_pages.push_back(page);
  }

  if (saved > 0) {
    result.warnings.push_back(fmt::format("Imported {} figure(s) via {} (built-in PDF engine).", saved,
                                          full_page ? "full-page render" : "layout render"));
  } else {
    // The pages actually rendered, not the candidates: pages that failed to render saved nothing
    // because they were never looked at.
    result.warnings.push_back(
        fmt::format("Built-in PDF engine rendered {} candidate page(s) but saved no figures.", rendered_pages));
  }
  // Counted apart from the images, since a page can give tables or formulas without a single saved
  // crop.
  if (!result.tables.empty())
    result.warnings.push_back(fmt::format("Extracted {} table(s) from the text layer.", result.tables.size()));
  if (!result.formulas.empty())
    result.warnings.push_back(fmt::format("Extracted {} editable formula(s) as best-effort LaTeX.", result.formulas.size()));
  return result;
}

FigureRenderResult render_figures_with_pdfium(const std::string& pdf_path, const std::string& document_id,
                                              const std::vector<std::string>& page_texts,
                                              const std::vector<std::uint32_t>& extra_pages,
                                              const std::vector<VectorFigureSeed>& seeds,
                                              const FigureRenderOptions& options, const DocumentAssetSaver& save,
                                              const PdfImportProgressSink& progress) {
  // The binding stays in this local until the function returns, so it outlasts every use of the
  // renderer by the pass below.
  auto renderer = load_pdfium();
  if (!renderer) {
    FigureRenderResult result;
    result.warnings.push_back(fmt::format("Figure render skipped (built-in PDF engine bind failed): {}.", renderer.error()));
    return result;
  }
  auto result = render_figures_with_renderer(**renderer, &load_layout_detector, pdf_path, document_id, page_texts,
                                             extra_pages, seeds, options, save, progress);
  // Put in front of the warnings already gathered, so the list opens with the engine line; a
  // failed binding returns earlier and never carries it.
  result.warnings.insert(result.warnings.begin(),
                         fmt::format("Figure import using built-in PDF engine render pipeline (MuPDF {})", FZ_VERSION));
  return result;
}

}  // namespace papyrel::pdf
