// Engine contexts for this module's MuPDF users. Every context shares one set of process-wide locks,
// so that independent contexts (the native engine under its binding, the object-model reader on
// any thread) may work at the same time without racing on MuPDF's shared resources.
#pragma once

#include <string>

#include <mupdf/fitz.h>

namespace papyrel::pdf_import::mupdf {

// A new context with document handlers registered and warnings silenced; null when the engine
// cannot allocate one.
fz_context* new_context();

}  // namespace papyrel::pdf_import::mupdf
