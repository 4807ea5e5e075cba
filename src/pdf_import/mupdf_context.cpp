/*
 * Builds MuPDF contexts whose lock callbacks all reach the same static mutex array, so contexts on
 * different threads exclude each other inside the library.
 */
#include "pdf_import/mupdf_context.h"

#include <mutex>

namespace papyrel::pdf_import::mupdf {

namespace {

std::mutex g_engine_locks[FZ_LOCK_MAX];

void lock_engine(void*, int lock) { g_engine_locks[lock].lock(); }
void unlock_engine(void*, int lock) { g_engine_locks[lock].unlock(); }

fz_locks_context g_locks = {nullptr, lock_engine, unlock_engine};

void ignore_message(void*, const char*) {}

}  // namespace

fz_context* new_context() {
  fz_context* ctx = fz_new_context(nullptr, &g_locks, FZ_STORE_DEFAULT);
  if (ctx == nullptr) return nullptr;
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) {
    // The context already exists when registration throws, so it is dropped before null is
    // returned.
    fz_drop_context(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace papyrel::pdf_import::mupdf
