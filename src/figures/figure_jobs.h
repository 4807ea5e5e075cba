// The figure module's work as the host asks for it, each call one job in a PDF worker process
// (pdf/pdf_worker.h): the embedded images written out with their manifest, the share of a page its
// largest picture covers, and the figure placements. The worker's side of each job is registered
// by register_figure_jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "figures/figure_placements.h"
#include "pdf/pdf_worker.h"
#include "pdf/strategy/figure_manifest.h"

namespace papyrel::figures {

// extract_pdf_figures_to_dir, written by the worker into `out_dir`.
pdf::PdfWorkerResult<std::size_t> extract_pdf_figures_in_worker(const std::string& pdf_path,
                                                                       const std::filesystem::path& out_dir,
                                                                       const std::string& document_id,
                                                                       std::chrono::seconds limit);

// The library import's figure step ("pdf-figure-extract"): the worker extracts into a staging
// folder beside `out_dir`, which takes the place of `out_dir` in one step once the worker has
// answered; a worker killed at its limit (or cancelled) leaves nothing behind.
pdf::PdfWorkerResult<std::size_t> figure_extraction_in_worker(const std::string& pdf_path,
                                                                     const std::filesystem::path& out_dir,
                                                                     const std::string& document_id,
                                                                     std::chrono::seconds limit);

// largest_image_cover in a worker.
pdf::PdfWorkerResult<std::map<std::uint32_t, double>> largest_image_cover_in_worker(
    const std::string& pdf_path, const std::vector<std::uint32_t>& pages, std::chrono::seconds limit);

// find_figure_placements in a worker.
pdf::PdfWorkerResult<std::vector<FigurePlacement>> find_figure_placements_in_worker(
    const std::string& pdf_path, const std::vector<pdf::FigureRecord>& embedded, std::chrono::seconds limit);

// The worker's side of the jobs above.
void register_figure_jobs();

}  // namespace papyrel::figures
