/*
 * Picks the page-layout detector and remembers model results for the whole process.
 * detect_layout_cached builds a key from the file's state and page number, looks it up, runs the
 * detector on a miss and stores the boxes. cached_layout_region_pages later rebuilds the same keys
 * to report pages with regions of interest, without running detection. All of them share one
 * mutex-guarded map, reached through a pointer that stays null until the first model-backed call.
 */
#include "pdf/layout/layout_detector.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "pdf/layout/doclayout_model.h"
#include "pdf/layout/ink_blob.h"
#include "utils/app_log.h"

namespace papyrel::pdf {

namespace {

constexpr std::size_t kLayoutCacheCapacity = 512;

struct LayoutCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<LayoutBox>> entries;
  bool poisoned = false;
};

// Lets the query functions see whether the cache exists without creating it; the release store
// pairs with their acquire loads.
std::atomic<LayoutCache*> g_cache{nullptr};

LayoutCache& layout_cache() {
  static LayoutCache cache;
  g_cache.store(&cache, std::memory_order_release);
  return cache;
}

// A box without a label never matches, since an empty optional is unequal to any string.
bool has_region_label(const std::vector<LayoutBox>& boxes) {
  for (const auto& b : boxes)
    if (b.label == "table" || b.label == "formula" || b.label == "figure") return true;
  return false;
}

}  // namespace

std::unique_ptr<LayoutDetector> load_layout_detector() {
  auto model = load_doclayout_model();
  if (model) {
    utils::log_stderr("[doclayout] ONNX layout detector active");
    return std::move(*model);
  }
  utils::log_stderr(fmt::format("[doclayout] model unavailable ({}); falling back to ink-blob heuristic (composite "
                                "figures may be split into per-panel crops)",
                                model.error()));
  return std::make_unique<InkBlobDetector>();
}

std::string layout_cache_key(const std::string& pdf_path, std::uint32_t page) {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  struct stat st {};
  if (::stat(pdf_path.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
      mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  }
  // A file path cannot contain NUL, so the fields cannot run together: size 1 with time 23 stays
  // distinct from size 12 with time 3.
  std::string key = pdf_path;
  key.push_back('\0');
  key += std::to_string(size);
  key.push_back('\0');
  key += std::to_string(mtime_ns);
  key.push_back('\0');
  key += std::to_string(page);
  return key;
}

Result<std::vector<LayoutBox>> detect_layout_cached(LayoutDetector& detector, const std::string& pdf_path,
                                                    const RenderedPage& page) {
  // Heuristic results bypass the cache, so cached_layout_region_pages never reports them.
  if (!detector.is_model_backed()) return detector.detect(page);
  const std::string key = layout_cache_key(pdf_path, page.page);
  LayoutCache& cache = layout_cache();
  {
    // The lock ends with this block, before detection. Two threads can therefore miss on the same
    // page and both detect it; the later store replaces the earlier one.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.poisoned) {
      auto it = cache.entries.find(key);
      if (it != cache.entries.end()) return it->second;
    }
  }
  PAPYREL_TRY(auto boxes, detector.detect(page));
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Checked again because another thread may have poisoned the cache while the detector ran.
  if (!cache.poisoned) {
    try {
      // With 512 entries held, the next store empties the map and leaves one entry, even if its
      // key was already present.
      if (cache.entries.size() >= kLayoutCacheCapacity) cache.entries.clear();
      cache.entries.insert_or_assign(key, boxes);
    } catch (...) {
      // A failure half-way through an insertion leaves the map in doubt: stop using it.
      cache.poisoned = true;
    }
  }
  return boxes;
}

std::vector<std::uint32_t> cached_layout_region_pages(const std::string& pdf_path, std::uint32_t page_count) {
  std::vector<std::uint32_t> pages;
  LayoutCache* cache = g_cache.load(std::memory_order_acquire);
  if (cache == nullptr) return pages;
  std::lock_guard<std::mutex> lock(cache->mutex);
  if (cache->poisoned) return pages;
  for (std::uint32_t p = 1; p <= page_count; ++p) {
    // The key reads the file's metadata again for each page, so entries from before a change to
    // the file's size or time no longer match.
    auto it = cache->entries.find(layout_cache_key(pdf_path, p));
    if (it != cache->entries.end() && has_region_label(it->second)) pages.push_back(p);
  }
  return pages;
}

std::size_t layout_cache_entry_count() {
  LayoutCache* cache = g_cache.load(std::memory_order_acquire);
  if (cache == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cache->mutex);
  return cache->entries.size();
}

}  // namespace papyrel::pdf
