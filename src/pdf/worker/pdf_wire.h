// The byte forms (pdf/worker/wire.h) of the records that the PDF jobs take and give: structured
// pages with every field (characters included, which their JSON form leaves out), the extraction,
// Info fields, figure records, the render pass's options, seeds and result.
#pragma once

#include "pdf/figure_render.h"
#include "pdf/pdf_document.h"
#include "pdf/strategy/figure_manifest.h"
#include "pdf/structured_page.h"
#include "pdf/worker/wire.h"

namespace papyrel::pdf {

// One list serves both directions: Writer puts the fields, Reader fills them, hence the non-const
// reference. Writer casts const away to call it, so these functions must only list fields, never
// change them.
template <class IO>
void wire_fields(IO& io, BBox& v) {
  // Order is the whole format, as no names or tags are written; swapping two fields of one type
  // still decodes, with wrong values.
  io(v.x, v.y, v.width, v.height);
}
template <class IO>
void wire_fields(IO& io, TextChar& v) {
  io(v.ch, v.index, v.bbox, v.font_name, v.font_size, v.source_type);
}
template <class IO>
void wire_fields(IO& io, StructuredSpan& v) {
  io(v.raw_text, v.normalized_text, v.search_text, v.bbox, v.font_name, v.font_size, v.source_type);
}
template <class IO>
void wire_fields(IO& io, StructuredLine& v) {
  io(v.raw_text, v.normalized_text, v.search_text, v.bbox, v.font_name, v.font_size, v.source_type, v.spans);
}
template <class IO>
void wire_fields(IO& io, StructuredBlock& v) {
  // Nested records add no length or mark of their own.
  io(v.raw_text, v.normalized_text, v.search_text, v.bbox, v.source_type, v.role, v.quality_score, v.quality_issues,
     v.lines);
}
template <class IO>
void wire_fields(IO& io, StructuredPage& v) {
  // A field left out here comes back with its default value and no failure is reported.
  io(v.page, v.width, v.height, v.text, v.raw_text, v.normalized_text, v.search_text, v.source_type, v.quality_score,
     v.quality_issues, v.blocks, v.chars);
}
template <class IO>
void wire_fields(IO& io, PdfTextExtraction& v) {
  io(v.pages, v.warnings, v.ocr_regions_checked, v.ocr_regions_used);
}
template <class IO>
void wire_fields(IO& io, PdfInfoTexts& v) {
  io(v.title, v.author, v.subject);
}
template <class IO>
void wire_fields(IO& io, PdfInfoFields& v) {
  // Subject comes after the page total here, so these bytes cannot be read as PdfInfoTexts.
  io(v.title, v.author, v.total_pages, v.subject);
}
template <class IO>
void wire_fields(IO& io, PageTreeShortfall& v) {
  io(v.claimed, v.found);
}
template <class IO>
void wire_fields(IO& io, FigureRecord& v) {
  io(v.id, v.page, v.file, v.width, v.height, v.mime);
}
template <class IO>
void wire_fields(IO& io, LayoutBox& v) {
  io(v.label, v.x, v.y, v.width, v.height);
}
template <class IO>
void wire_fields(IO& io, VectorFigureSeed& v) {
  io(v.page, v.box);
}
template <class IO>
void wire_fields(IO& io, FigureRenderOptions& v) {
  io(v.max_figures, v.width, v.mode);
}
template <class IO>
void wire_fields(IO& io, DocumentImageRef& v) {
  io(v.kind, v.page, v.relative_path, v.bbox);
}
template <class IO>
void wire_fields(IO& io, RenderedTable& v) {
  io(v.rows, v.region, v.page);
}
template <class IO>
void wire_fields(IO& io, RenderedFormula& v) {
  io(v.latex, v.region, v.page);
}
template <class IO>
void wire_fields(IO& io, FigureRenderResult& v) {
  // Each record must list at least one field, since Reader checks a list's count against one byte
  // per element. If a read fails midway, the fields after it come back empty, so check the reader
  // before using the result.
  io(v.figures, v.tables, v.formulas, v.warnings, v.seed_pages);
}
template <class IO>
void wire_fields(IO& io, PdfImportProgress& v) {
  // Even a field added at the end changes the format: decode refuses bytes left over as well as
  // bytes missing, so both programs must be built from the same list.
  io(v.page, v.page_total, v.message);
}

}  // namespace papyrel::pdf
