/*
 * Keeps one process-wide set of optional import steps behind a mutex: installing replaces the
 * whole set, and reading returns a copy, so a caller can run the steps without holding the lock.
 */
#include "import/pdf/import_follow_ups.h"

#include <mutex>

#include <fmt/format.h>

#include "utils/app_log.h"

namespace papyrel::import {

namespace {

std::mutex g_mutex;
ImportFollowUps g_follow_ups;

}  // namespace

void set_import_follow_ups(ImportFollowUps follow_ups) {
  std::lock_guard lock(g_mutex);
  g_follow_ups = std::move(follow_ups);
}

ImportFollowUps import_follow_ups() {
  std::lock_guard lock(g_mutex);
  return g_follow_ups;
}

void note_missing_follow_ups_once(const ImportFollowUps& follow_ups) {
  // The first call decides: later calls return without looking at their argument, even if it
  // differs. Nothing is logged when all four steps are present.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::string missing;
    auto add = [&](bool present, const char* name) {
      if (present) return;
      if (!missing.empty()) missing += ", ";
      missing += name;
    };
    add(static_cast<bool>(follow_ups.ocr_pdf_cover), "cover OCR");
    add(static_cast<bool>(follow_ups.enrich_info_with_openalex), "OpenAlex enrichment");
    add(static_cast<bool>(follow_ups.extract_pdf_figures_to_dir), "figure extraction");
    add(static_cast<bool>(follow_ups.rank_library_journals), "journal ranking");
    if (!missing.empty()) utils::append_app_log(fmt::format("[import] imports run without: {}", missing));
  });
}

}  // namespace papyrel::import
