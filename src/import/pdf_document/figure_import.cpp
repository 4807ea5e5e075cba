/*
 * Gathers the images, tables and formulas of one PDF in a fixed order. Embedded images are
 * extracted to a temporary folder, full-page scans among them are set aside, the others are saved
 * as assets, and the render worker then gets their pages together with the placement seeds. The
 * manifest links these steps, and an empty one takes its place when extraction fails. A failed
 * worker leaves an empty input for the next step and a line in the report or log; only a failed
 * temporary folder ends the pass early. Figures from the render worker displace embedded images of
 * the same page at the end.
 */
#include "import/pdf_document/figure_import.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "documents/document_assets.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "figures/figure_jobs.h"
#include "pdf/pdf_jobs.h"
#include "utils/temp_folder.h"
#include "utils/text.h"

namespace papyrel::import {

namespace fs = std::filesystem;
using pdf::DocumentImageRef;
using pdf::FigureRecord;
using pdf::Manifest;

namespace {

// Accepts upright page shapes, with a width of 0.52 to 0.90 of the height. 1700 x 2200 passes with
// shape 772 and 3.74 million pixels; turned sideways its shape is 1294 and it fails. The 64-bit
// copies keep the products from wrapping, and a raster with an unknown size or zero height is
// refused before the division.
bool is_page_sized_raster(const FigureRecord& f) {
  if (!f.width || !f.height || *f.height == 0) return false;
  const std::uint64_t w = *f.width;
  const std::uint64_t h = *f.height;
  const std::uint64_t shape = w * 1000 / h;
  return std::min(w, h) >= 1000 && w * h >= 2000000 && shape >= 520 && shape <= 900;
}

// The set sorts the pages and drops repeats: placements on pages 4, 2 and 4 give "{2, 4}".
std::string page_set_text(const std::vector<figures::FigurePlacement>& placements) {
  std::set<std::uint32_t> pages;
  for (const auto& p : placements) pages.insert(p.page);
  std::string out = "{";
  for (auto it = pages.begin(); it != pages.end(); ++it) {
    if (it != pages.begin()) out += ", ";
    out += std::to_string(*it);
  }
  return out + "}";
}

// The caller's mode wins, then the configured one, then Auto. The configuration is read only when
// the caller gave no mode.
kernel::PdfFigureExtractionMode resolve_mode(std::optional<kernel::PdfFigureExtractionMode> mode) {
  if (mode) return *mode;
  // A configuration that cannot be read counts as no choice.
  if (auto config = kernel::get_app_config(); config && config->pdf_figure_extraction_mode)
    return *config->pdf_figure_extraction_mode;
  return kernel::PdfFigureExtractionMode::Auto;
}

}  // namespace

// Counts code points rather than bytes and stops at the 120th, so a long page costs little more
// than a short one. next_code_point advances `pos`, which ends the loop on shorter texts.
bool has_editable_text(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < 120;)
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, pos))) ++count;
  return count >= 120;
}

// Boxes are passed on unchanged, so seeds stay in the coordinates of the placements.
std::vector<pdf::VectorFigureSeed> placements_to_figure_seeds(
    const std::vector<figures::FigurePlacement>& placements) {
  std::vector<pdf::VectorFigureSeed> seeds;
  seeds.reserve(placements.size());
  for (const auto& p : placements)
    seeds.push_back({p.page, pdf::LayoutBox{std::string("figure"), p.x, p.y, p.width, p.height}});
  return seeds;
}

// Flattening the separators keeps the asset name a single path component: "a/b.png" becomes
// "pdf_import_a_b.png".
std::string embedded_asset_name(const FigureRecord& figure) {
  std::string file = figure.file;
  std::replace(file.begin(), file.end(), '/', '_');
  std::replace(file.begin(), file.end(), '\\', '_');
  return "pdf_import_" + file;
}

// A page with several such rasters is listed once. An empty list lets the import skip the image
// cover worker.
std::vector<std::uint32_t> page_sized_raster_pages(const std::vector<FigureRecord>& figures) {
  std::set<std::uint32_t> pages;
  for (const auto& f : figures)
    if (is_page_sized_raster(f)) pages.insert(f.page);
  return {pages.begin(), pages.end()};
}

// Two rules fill one skip set: a page-sized raster on a page with its own text, and a raster size
// that recurs through a mostly textual document. The second also catches scans on pages with
// little text. Both need the raster's page to pass the cover test.
std::vector<std::string> scan_background_ids(const std::vector<FigureRecord>& figures,
                                             const std::vector<std::string>& page_texts,
                                             const std::map<std::uint32_t, double>& image_cover) {
  // Page numbers start at 1. Page 0 or a page beyond the texts reads as having no text instead of
  // indexing out of range.
  auto page_has_text = [&](std::uint32_t page) {
    return page >= 1 && page <= page_texts.size() && has_editable_text(page_texts[page - 1]);
  };
  auto drawn_over_page = [&](std::uint32_t page) {
    const auto it = image_cover.find(page);
    return it == image_cover.end() || it->second >= kScanPageCover;
  };
  std::set<std::string> skip;
  for (const auto& f : figures)
    if (is_page_sized_raster(f) && page_has_text(f.page) && drawn_over_page(f.page)) skip.insert(f.id);

  const std::size_t n = page_texts.size();
  const std::size_t with_text = static_cast<std::size_t>(
      std::count_if(page_texts.begin(), page_texts.end(), [](const std::string& t) { return has_editable_text(t); }));
  // Asks for text on at least 60 percent of the pages in whole numbers: with 10 pages 6 are
  // enough, with 3 pages it takes 2, since 20 >= 18.
  if (n >= 3 && figures.size() >= 3 && 10 * with_text >= 6 * n) {
    // Sizes fall into steps of 200 pixels, so scans that differ slightly can share a group: 1700 x
    // 2200 and 1750 x 2300 both get the key {8, 11}. The pointers refer to `figures`, which must
    // not change while the groups are in use.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<const FigureRecord*>> groups;
    // The size test comes first because it also proves that width and height are present before
    // they are dereferenced.
    for (const auto& f : figures)
      if (is_page_sized_raster(f)) groups[{*f.width / 200, *f.height / 200}].push_back(&f);
    // This is 60 percent of the pages rounded up, but at least 3: 4 pages need 3, 7 pages need 5
    // and 10 pages need 6.
    const std::size_t needed = std::max<std::size_t>(3, (6 * n + 9) / 10);
    for (const auto& [key, members] : groups) {
      // Counts distinct pages, so several rasters on one page cannot make a group look recurrent.
      std::set<std::uint32_t> pages;
      for (const auto* f : members) pages.insert(f->page);
      if (pages.size() >= needed)
        for (const auto* f : members)
          if (drawn_over_page(f->page)) skip.insert(f->id);
    }
  }
  // In manifest order, for a stable report.
  std::vector<std::string> ids;
  // An id that occurs twice in the manifest is listed once, which keeps the reported number a
  // count of distinct ids.
  for (const auto& f : figures)
    if (skip.count(f.id) != 0 && std::find(ids.begin(), ids.end(), f.id) == ids.end()) ids.push_back(f.id);
  return ids;
}

FigureImportResult import_pdf_figures_into_document(const std::string& pdf_path, const std::string& document_id,
                                                    const std::vector<std::string>& page_texts,
                                                    std::optional<kernel::PdfFigureExtractionMode> mode,
                                                    const pdf::PdfImportProgressSink& progress,
                                                    std::vector<std::string>& warnings,
                                                    std::uint64_t limit_seconds) {
  // Holds for each worker call separately: at 120 seconds the four calls below may take 480
  // seconds together.
  const std::chrono::seconds limit(limit_seconds);
  utils::append_app_log(
      fmt::format("[pdf_document_import] figure pass start pdf={} document_id={}", pdf_path, document_id));
  FigureImportResult result;
  // `temp` must outlive the save loop, which still reads the extracted files from this folder.
  auto temp = utils::ScopedTempFolder::create(kFigureTempFolderPrefix);
  if (!temp) {
    warnings.push_back(fmt::format("Figure import skipped (temp dir): {}", temp.error()));
    utils::append_app_log(fmt::format("[pdf_document_import] tempdir failed: {}", temp.error()));
    return result;
  }

  // Stays without figures when extraction or the manifest read fails, so the placement scan and
  // the render pass still run.
  Manifest manifest{1, document_id, {}};
  // The count serves only as a sign of success; the figures come from the manifest read from the
  // folder afterwards.
  if (auto count = figures::extract_pdf_figures_in_worker(pdf_path, temp->path(), document_id, limit); !count) {
    const std::string error = count.error().to_string();
    warnings.push_back(fmt::format("Embedded figure extraction skipped: {}", error));
    utils::append_app_log(fmt::format("[pdf_document_import] extract_pdf_figures_to_dir error: {}", error));
  } else if (auto read = pdf::read_figure_manifest(temp->path() / pdf::kFigureManifestFileName); !read) {
    warnings.push_back(fmt::format("Figure manifest missing: {}", read.error()));
    utils::append_app_log(fmt::format("[pdf_document_import] manifest load failed: {}", read.error()));
  } else {
    manifest = std::move(*read);
  }

  const kernel::PdfFigureExtractionMode chosen = resolve_mode(mode);

  // Where the page-sized rasters are drawn tells scans from large figures; pages whose drawing
  // cannot be read are judged by the rasters alone.
  std::map<std::uint32_t, double> image_cover;
  // The worker starts only when there is a page-sized raster to judge. Its failure goes to the log
  // and not to the import report, and the map then stays empty.
  if (const auto pages = page_sized_raster_pages(manifest.figures); !pages.empty()) {
    if (auto cover = figures::largest_image_cover_in_worker(pdf_path, pages, limit))
      image_cover = std::move(*cover);
    else
      utils::append_app_log(
          fmt::format("[pdf_document_import] image placement scan failed: {}", cover.error().to_string()));
  }
  const auto skipped = scan_background_ids(manifest.figures, page_texts, image_cover);
  if (!skipped.empty())
    warnings.push_back(fmt::format(
        "Skipped {} embedded full-page scan background(s); editable text and local figure/table crops were kept.",
        skipped.size()));

  std::vector<figures::FigurePlacement> placements;
  // Gets the whole manifest, skipped scan backgrounds included.
  if (auto found = figures::find_figure_placements_in_worker(pdf_path, manifest.figures, limit); !found) {
    warnings.push_back(fmt::format("Vector figure placement scan skipped: {}", found.error().to_string()));
  } else {
    placements = std::move(*found);
  }
  if (!placements.empty())
    utils::append_app_log(fmt::format("[pdf_document_import] vector placements: {} rect(s) on pages {}",
                                      placements.size(), page_set_text(placements)));
  const auto seeds = placements_to_figure_seeds(placements);
  // Used only in the report line on the placement scan; it does not change which images are kept.
  const std::size_t superseded =
      figures::placement_pages_with_embedded_figures(placements, manifest.figures).size();

  std::vector<DocumentImageRef> embedded;
  // Grows in step with `embedded`, one entry per saved image, so a page with two images appears
  // twice. The render pass thus hears only of images that were stored.
  std::vector<std::uint32_t> embedded_pages;
  for (const auto& figure : manifest.figures) {
    // A skipped background is neither saved nor passed to the render pass as an embedded image of
    // its page.
    if (std::find(skipped.begin(), skipped.end(), figure.id) != skipped.end()) continue;
    auto bytes = utils::read_file(temp->path() / figure.file);
    if (!bytes) continue;
    auto path = documents::save_document_asset_bytes(document_id, embedded_asset_name(figure), *bytes);
    if (!path) {
      warnings.push_back(fmt::format("Could not save one figure to assets: {}", path.error()));
      utils::append_app_log(fmt::format("[pdf_document_import] save_document_asset_bytes failed: {}", path.error()));
      continue;
    }
    DocumentImageRef ref;
    ref.page = figure.page;
    ref.relative_path = std::move(*path);
    embedded.push_back(std::move(ref));
    embedded_pages.push_back(figure.page);
  }

  pdf::FigureRenderOptions options;
  options.max_figures = kDocumentImportMaxFigures;
  options.width = kDocumentImportRenderWidth;
  options.mode = chosen;
  // Starts empty and, when the pass stops, holds just that warning. The steps below then find no
  // rendered figures and keep the embedded images.
  pdf::FigureRenderResult rendered;
  if (auto pass = pdf::render_figures_in_worker(pdf_path, document_id, page_texts, embedded_pages, seeds, options,
                                                       &documents::save_document_asset_bytes, progress, limit_seconds)) {
    rendered = std::move(*pass);
  } else {
    rendered.warnings.push_back(fmt::format("Figure render stopped: {}", pass.error().to_string()));
    utils::append_app_log(fmt::format("[pdf_document_import] figure render stopped: {}", pass.error().to_string()));
  }
  for (auto& w : rendered.warnings) warnings.push_back(std::move(w));
  warnings.push_back(fmt::format("Vector placement scan: {} seed(s), {} page(s) superseded vs embedded rasters.",
                                 seeds.size(), superseded));

  // Only images without a kind count here; a rendered image that carries a kind does not displace
  // the embedded images of its page.
  std::set<std::uint32_t> rendered_figure_pages;
  for (const auto& f : rendered.figures)
    if (!f.kind) rendered_figure_pages.insert(f.page);
  // Works by page, not by image: with embedded images on pages 2, 2 and 5 and a rendered figure on
  // page 5, both images of page 2 stay and the one on page 5 goes.
  std::erase_if(embedded, [&](const DocumentImageRef& ref) { return rendered_figure_pages.count(ref.page) != 0; });

  // Counted before the moves below, because the size of `embedded` can no longer be relied on once
  // it is moved from.
  const std::size_t kept_embedded = embedded.size();
  const std::size_t render_count = rendered.figures.size();
  result.images = std::move(embedded);
  // Rendered images follow all embedded ones, so the list as a whole is not in page order.
  for (auto& f : rendered.figures) result.images.push_back(std::move(f));
  warnings.push_back(fmt::format("Figure import summary: embedded={}, builtin_render={}, vector_seed_pages={}.",
                                 kept_embedded, render_count, rendered.seed_pages.size()));
  utils::append_app_log(fmt::format(
      "[pdf_document_import] figure pass done manifest_entries={} saved_raster={} render={} vector_seeds={}",
      manifest.figures.size(), kept_embedded, render_count, seeds.size()));

  // Tables and formulas keep the render pass's order and go in whether or not images of their page
  // were dropped.
  for (auto& t : rendered.tables)
    result.tables.push_back(
        {t.page, std::move(t.rows), pdf::BBox{t.region.x, t.region.y, t.region.width, t.region.height}});
  for (auto& f : rendered.formulas)
    result.formulas.push_back(
        {f.page, std::move(f.latex), pdf::BBox{f.region.x, f.region.y, f.region.width, f.region.height}});
  return result;
}

}  // namespace papyrel::import
