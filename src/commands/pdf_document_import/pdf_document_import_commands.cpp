/*
 * Registers the document import command and adds the figure step to the follow-up record that the
 * library import shares.
 */
#include "commands/pdf_document_import/pdf_document_import_commands.h"

#include "figures/figure_jobs.h"
#include "import/pdf/import_follow_ups.h"
#include "import/pdf_document/pdf_document_import.h"
#include "kernel/command_registry.h"

namespace papyrel::commands::pdf_document_import {

void register_pdf_document_import_commands(app::CommandRegistry& r) {
  r.async("read_pdf_text_for_document_import", &read_pdf_text_for_document_import, app::with_app(),
         app::arg<std::string>("path"), app::opt<std::string>("documentId"),
         app::opt<app::PdfFigureExtractionMode>("figureExtractionMode"));

  // The library import's figure step: each stored PDF's embedded images, written on its worker.
  auto follow_ups = pdf::import_follow_ups();
  // Just this field changes before the record is stored back, so the cover OCR set by
  // register_pdf_import_commands survives whichever registration runs first.
  follow_ups.extract_pdf_figures_to_dir = &pdf_figures::figure_extraction_in_worker;
  pdf::set_import_follow_ups(std::move(follow_ups));
}

}  // namespace papyrel::commands::pdf_document_import
