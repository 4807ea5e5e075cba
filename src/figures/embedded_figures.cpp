/*
 * Saves the images embedded in a PDF as PNG files with a manifest. figure_extraction_job works in
 * a staging folder and swaps it into place at the end. In between, extract_figures_from_source
 * makes two passes: the first walks each page's XObjects and nested Forms, the second takes the
 * largest mid-sized Form image for pages that gave nothing. Both save through save_image_xobject,
 * and one ExtractionState carries the figures, the counter, the pages served and what was already
 * saved, so repeats are dropped across the document. A stop request ends either pass early.
 */
#include "figures/embedded_figures.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pdf/pdf_job_abort.h"
#include "utils/app_log.h"
#include "utils/encoding.h"
#include "utils/files.h"
#include "utils/temp_folder.h"
#include "figures/image_stream.h"

namespace papyrel::figures {

namespace fs = std::filesystem;
using Kind = PdfObject::Kind;

namespace {

constexpr const char* kAbandoned = "figure extraction abandoned";
// Also ends the walk when Parent references form a loop.
constexpr unsigned kMaxResourceAncestors = 64;

// The answer sticks in state.abandoned, which extract_figures_from_source reads at the end to tell
// a stopped run from a finished one. With no abort object for the current job it does not turn
// true here.
bool job_abandoned(ExtractionState& state) {
  if (state.abandoned) return true;
  auto abort = pdf::current_pdf_job_abort();
  if (abort && abort->requested()) state.abandoned = true;
  return state.abandoned;
}

// The stream an XObject entry names: a reference to an object that is a stream with a "Subtype"
// name.
std::optional<PdfObject> xobject_stream(const PdfObjectSource& source, const PdfObject& entry) {
  // Callers go on to use entry.value.id, which only a reference supplies.
  if (!entry.is(Kind::Reference)) return std::nullopt;
  auto object = source.fetch(entry.id);
  if (!object || !object->is(Kind::Stream)) return std::nullopt;
  const PdfObject* subtype = object->get("Subtype");
  // Callers dereference get("Subtype") without a check and rely on this test.
  if (subtype == nullptr || !subtype->is(Kind::Name)) return std::nullopt;
  return object;
}

// A Form's own XObject resources (nothing is inherited from the page).
std::optional<PdfObject> form_xobjects(const PdfObjectSource& source, const PdfObject& form) {
  const PdfObject* resources = form.get("Resources");
  if (resources == nullptr) return std::nullopt;
  auto dict = resolve_dictionary(source, *resources);
  if (!dict) return std::nullopt;
  const PdfObject* xobjects = dict->get("XObject");
  if (xobjects == nullptr) return std::nullopt;
  return resolve_dictionary(source, *xobjects);
}

// Unlike a Form's, a page's resources may come from an ancestor in the page tree.
std::optional<PdfObject> page_xobjects(const PdfObjectSource& source, PdfObjectId page) {
  auto resources = resolve_page_resources(source, page);
  if (!resources) return std::nullopt;
  const PdfObject* xobjects = resources->get("XObject");
  if (xobjects == nullptr) return std::nullopt;
  return resolve_dictionary(source, *xobjects);
}

// Decides by the declared size whether an image is worth saving from where it was found. Each pair
// is (present, value); areas are computed in 64 bits, as two 32-bit sides can overflow 32.
bool passes_size_test(ImageOrigin origin, std::pair<bool, std::uint32_t> w, std::pair<bool, std::uint32_t> h) {
  const bool both = w.first && h.first;
  const std::uint64_t lo = std::min(w.second, h.second);
  const std::uint64_t hi = std::max(w.second, h.second);
  const std::uint64_t area = static_cast<std::uint64_t>(w.second) * h.second;
  switch (origin) {
    case ImageOrigin::PageLevel:
      // A page-level image without a full size is let through; the saving branches then deal with
      // the missing side.
      if (!both) return true;
      if (hi >= 193) return lo >= 64 && area >= 4096;
      // Small images must also be clearly oblong, the long side over 1.25 times the short one:
      // 150x100 passes (600 > 500), 100x100 does not (400 <= 500).
      return lo >= 64 && !(4 * hi <= 5 * lo) && area >= 4096;
    case ImageOrigin::InForm:
      // Inside a Form the bar is much higher: 1000x1000 passes by its short side, 4000x800 by its
      // area of 3,200,000.
      return both && (lo >= 1000 || area >= 3000000);
    case ImageOrigin::Fallback:
      // 560x1200 passes with 672,000; 800x800 fails with 640,000.
      return both && lo >= 560 && area >= 650000;
  }
  return false;
}

// A 64-bit FNV-1a step per byte, continuing from the `h` passed in, so several pieces hash as one
// run.
void fnv_feed(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
}

}  // namespace

// Combines the declared size and depth, the first and last 32768 raw bytes and the total length.
// Images that agree in all of these count as the same one.
std::uint64_t image_fingerprint(const PdfObject& stream_dict, std::string_view raw) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char* key : {"Width", "Height", "BitsPerComponent"}) {
    const PdfObject* v = stream_dict.get(key);
    // A missing or non-integer key adds nothing to the hash.
    if (v == nullptr || !v->is(Kind::Integer)) continue;
    unsigned char bytes[8];
    const auto u = static_cast<std::uint64_t>(v->integer);
    // Bytes are taken low first by shifting, so the result does not depend on the machine's byte
    // order.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
    fnv_feed(h, bytes, 8);
  }
  const std::size_t len = raw.size();
  constexpr std::size_t kPart = 32768;
  fnv_feed(h, raw.data(), std::min(len, kPart));
  // The tail never overlaps the head. With 100000 bytes it starts at 67232; with 40000 at 32768,
  // not 7232; with 32768 or fewer there is none.
  const std::size_t tail_start = std::max<std::size_t>(len > kPart ? len - kPart : 0, kPart);
  if (tail_start < len) fnv_feed(h, raw.data() + tail_start, len - tail_start);
  unsigned char bytes[8];
  const auto u = static_cast<std::uint64_t>(len);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
  fnv_feed(h, bytes, 8);
  return h;
}

// Climbs from the page through its Parent references to the nearest Resources entry. That one is
// used whole; nothing is merged from higher up.
std::optional<PdfObject> resolve_page_resources(const PdfObjectSource& source, PdfObjectId page) {
  PdfObjectId current = page;
  for (unsigned examined = 0; examined < kMaxResourceAncestors; ++examined) {
    auto object = source.fetch(current);
    if (!object || !object->is(Kind::Dictionary)) return std::nullopt;
    // The first entry found settles it: if it does not resolve to a dictionary, the parents are
    // not tried.
    if (const PdfObject* resources = object->get("Resources")) return resolve_dictionary(source, *resources);
    const PdfObject* parent = object->get("Parent");
    if (parent == nullptr || !parent->is(Kind::Reference)) return std::nullopt;
    current = parent->id;
  }
  return std::nullopt;
}

// Returns nothing for an image that is skipped, whatever the reason. Tests run from cheap to
// costly: dictionary values, then raw bytes, then decoding. The saved sets and the counter change
// only after a file is written; adding the record to state.figures is left to the caller.
std::optional<FigureRecord> save_image_xobject(const PdfObjectSource& source, PdfObjectId id, std::uint32_t page,
                                               ImageOrigin origin, ExtractionState& state) {
  if (state.saved_objects.count(id) != 0) return std::nullopt;
  auto stream = source.fetch(id);
  if (!stream || !stream->is(Kind::Stream)) return std::nullopt;
  if (const PdfObject* subtype = stream->get("Subtype"); subtype == nullptr || !subtype->is_name("Image"))
    return std::nullopt;
  // An image mask is a stencil for painting with the current colour and holds no picture colours
  // of its own.
  if (const PdfObject* mask = stream->get("ImageMask"); mask != nullptr && mask->is(Kind::Boolean) && mask->boolean)
    return std::nullopt;
  const auto w = dict_integer_u32(*stream, "Width");
  const auto h = dict_integer_u32(*stream, "Height");
  // A zero side would divide by zero below; such an image fails the size test that follows.
  if (w.first && h.first && w.second != 0 && h.second != 0) {
    const double lo = std::min(w.second, h.second);
    const double hi = std::max(w.second, h.second);
    // Drops long narrow strips: 1500x400 goes (ratio 3.75), while 2000x520 stays because its short
    // side reaches 520.
    if (lo < 520.0 && hi / lo > 3.4) return std::nullopt;
  }
  if (!passes_size_test(origin, w, h)) return std::nullopt;

  auto raw = source.raw_stream(id);
  if (!raw) return std::nullopt;
  // Taken over the still encoded bytes, so the same picture under another object id is caught
  // before it is decoded.
  const std::uint64_t fingerprint = image_fingerprint(*stream, *raw);
  if (state.saved_fingerprints.count(fingerprint) != 0) return std::nullopt;

  const auto filters = stream_filter_names(*stream);
  const auto [bpc_present, bpc_value] = dict_integer_u32(*stream, "BitsPerComponent");
  // An absent BitsPerComponent counts as 8.
  const auto bits = static_cast<std::uint8_t>(bpc_present ? (bpc_value & 0xffu) : 8u);
  const int components = color_space_components(*stream);
  const auto ranges = read_decode_ranges(*stream, components);
  const OptionalSize width{w.first, w.second};
  const OptionalSize height{h.first, h.second};
  auto data = decode_image_stream(source, *stream, *raw, components, bits, width, height);
  if (!data) return std::nullopt;
  // Asked again after decoding, which can take long, so that a stopped job writes no further file.
  if (job_abandoned(state)) return std::nullopt;

  // The counter runs across the whole document rather than per page. It moves only after a save,
  // so a failed attempt's number is used by the next figure.
  const std::string figure_id = fmt::format("p{}-{}", page, state.figure_counter);
  const std::string file = figure_id + ".png";
  const fs::path path = state.out_dir / file;
  FigureRecord record{figure_id, page, file, std::nullopt, std::nullopt, "image/png"};

  // A DCT filter anywhere in the chain decides for JPEG. Without any filter, the leading bytes FF
  // D8 do.
  const bool jpeg = has_dct_filter(filters) ||
                    (filters.empty() && data->size() >= 3 && (*data)[0] == 0xFF && (*data)[1] == 0xD8);
  if (jpeg) {
    const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    auto size = save_decoded_jpeg(path, bytes, width, height, ranges);
    if (!size) {
      utils::log_stderr(fmt::format("[pdf_figures] save decoded jpeg: {}", size.error()));
      return std::nullopt;
    }
    // The size comes from the save step, not the dictionary, so a JPEG without declared sides
    // still gets one.
    record.width = size->first;
    record.height = size->second;
  } else if (filters.size() == 1 && has_ccitt_filter(filters)) {
    // The fax decoder is given both sides, so neither may be missing.
    if (!w.first || !h.first) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    auto grey = decode_ccitt_image(source, *stream, bytes, w.second, h.second);
    if (!grey) return std::nullopt;
    if (!write_png_file(path, *grey, w.second, h.second, 1)) return std::nullopt;
    record.width = w.second;
    record.height = h.second;
  } else if (filters.empty() || has_flate_filter(filters)) {
    // Plain samples carry no size of their own, and this path handles eight bits per component
    // only.
    if (!w.first || !h.first || bits != 8) return std::nullopt;
    // Changes the samples in place, so it has to come before the write.
    if (ranges) apply_decode_ranges(*data, components, *ranges);
    if (!write_raw_png(path, *data, w.second, h.second, components)) return std::nullopt;
    record.width = w.second;
    record.height = h.second;
  } else {
    return std::nullopt;
  }
  // Reached only after a successful write. An image turned down earlier stays unmarked and can be
  // tried again elsewhere, for instance by the fallback pass with its lower bar.
  ++state.figure_counter;
  state.saved_objects.insert(id);
  state.saved_fingerprints.insert(fingerprint);
  return record;
}

// Walks the entries depth first. Once inside a Form, everything below counts as inside one. The
// depth limit also ends Forms that contain themselves.
void collect_xobject_images(const PdfObjectSource& source, const PdfObject& xobjects, std::uint32_t page,
                            bool inside_form, unsigned depth, ExtractionState& state) {
  if (depth > kMaxFormDepth || !xobjects.has_entries()) return;
  for (const auto& entry : xobjects.entries) {
    if (state.figures.size() >= kMaxEmbeddedFigures || job_abandoned(state)) return;
    auto stream = xobject_stream(source, entry.value);
    if (!stream) continue;
    const std::string& subtype = stream->get("Subtype")->text;
    if (subtype == "Form") {
      if (auto nested = form_xobjects(source, *stream))
        collect_xobject_images(source, *nested, page, true, depth + 1, state);
    } else if (subtype == "Image") {
      const ImageOrigin origin = inside_form ? ImageOrigin::InForm : ImageOrigin::PageLevel;
      // An image shared by several pages is saved for the first page that reaches it; later pages
      // get no record for it and are not marked as served.
      if (auto record = save_image_xobject(source, entry.value.id, page, origin, state)) {
        (inside_form ? state.form_image_pages : state.image_pages).insert(page);
        state.figures.push_back(std::move(*record));
      }
    }
  }
}

// Only searches; the caller saves the winner. Images directly on the page are ignored, as are
// objects already saved.
void find_fallback_form_image(const PdfObjectSource& source, const PdfObject& xobjects, bool inside_form,
                              unsigned depth, const std::set<PdfObjectId>& saved_objects,
                              std::optional<FallbackCandidate>& best) {
  if (depth > kMaxFormDepth || !xobjects.has_entries()) return;
  for (const auto& entry : xobjects.entries) {
    auto stream = xobject_stream(source, entry.value);
    if (!stream) continue;
    const std::string& subtype = stream->get("Subtype")->text;
    if (subtype == "Form") {
      if (auto nested = form_xobjects(source, *stream))
        find_fallback_form_image(source, *nested, true, depth + 1, saved_objects, best);
      continue;
    }
    if (subtype != "Image" || !inside_form || saved_objects.count(entry.value.id) != 0) continue;
    const auto w = dict_integer_u32(*stream, "Width");
    const auto h = dict_integer_u32(*stream, "Height");
    if (!w.first || !h.first) continue;
    const std::uint64_t lo = std::min(w.second, h.second);
    const std::uint64_t area = static_cast<std::uint64_t>(w.second) * h.second;
    // Keeps the band just under the first pass's bar for Form images: 900x800 fits with 720,000,
    // while 1000x1000 was already that pass's to judge.
    if (lo >= 1000 || area >= 3000000 || lo < 560 || area < 650000) continue;
    // Of equal areas the first one found stays.
    if (!best || area > best->area) best = FallbackCandidate{area, entry.value.id};
  }
}

Result<std::size_t> extract_figures_from_source(const PdfObjectSource& source, const fs::path& out_dir,
                                                const std::string& document_id) {
  ExtractionState state;
  state.out_dir = out_dir;
  const auto pages = source.pages();
  for (const auto& [number, page_id] : pages) {
    if (state.figures.size() >= kMaxEmbeddedFigures || job_abandoned(state)) break;
    if (auto xobjects = page_xobjects(source, page_id)) collect_xobject_images(source, *xobjects, number, false, 0, state);
  }
  // Needs the finished first pass: its page sets say which pages are still without a figure, and
  // its saved ids keep the search from picking an image twice.
  for (const auto& [number, page_id] : pages) {
    if (state.figures.size() >= kMaxEmbeddedFigures || job_abandoned(state)) break;
    if (state.image_pages.count(number) != 0 || state.form_image_pages.count(number) != 0) continue;
    auto xobjects = page_xobjects(source, page_id);
    if (!xobjects) continue;
    std::optional<FallbackCandidate> best;
    find_fallback_form_image(source, *xobjects, false, 0, state.saved_objects, best);
    if (!best) continue;
    if (auto record = save_image_xobject(source, best->id, number, ImageOrigin::Fallback, state))
      state.figures.push_back(std::move(*record));
  }
  // Checked before the manifest is written, so a stopped run leaves no manifest for a partial set.
  if (state.abandoned) return Err(ErrorCode::cancelled, kAbandoned);
  // The second pass appends its figures after those of later pages, so the list is put in page
  // order here. Ids within a page compare as text.
  std::sort(state.figures.begin(), state.figures.end(), [](const FigureRecord& a, const FigureRecord& b) {
    if (a.page != b.page) return a.page < b.page;
    return a.id < b.id;
  });
  PAPYREL_CHECK(pdf::write_figure_manifest(out_dir, document_id, state.figures));
  return state.figures.size();
}

Result<std::size_t> extract_pdf_figures_to_dir(const std::string& pdf_path, const fs::path& out_dir,
                                               const std::string& document_id) {
  // The caller's folder (a private temporary one) is emptied in place, never deleted and made again.
  PAPYREL_CHECK(utils::empty_private_folder(out_dir));
  // Opened after the folder is made ready, so a PDF that cannot be opened still leaves an empty
  // folder behind, which extract_figures_by_staging then puts in place.
  PAPYREL_TRY(auto source, open_pdf_objects(pdf_path));
  return extract_figures_from_source(*source, out_dir, document_id);
}

namespace {

// Puts `staging` in place of `target`: a swap when the target exists (then the old content is
// removed from the staging name), else a rename.
Status swap_into_place(const fs::path& staging, const fs::path& target) {
  // RENAME_NOREPLACE lets the kernel test and rename in one step; a separate existence check would
  // leave a gap in which the target could appear.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST) return Errf("Rename {} -> {}: {}", staging.string(), target.string(), std::strerror(errno));
  // The exchange is atomic, so the target's name never goes missing. Afterwards the staging name
  // holds the old folder.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return Errf("Rename {} -> {}: {}", staging.string(), target.string(), std::strerror(errno));
  std::error_code ec;
  // A failure to delete the old content is ignored, since the new folder is already in place.
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace

// Ends in one of three ways: cancelled, with the old folder kept; swapped, with the count or the
// extraction's own error returned; or a failed swap, with that error returned.
Result<std::size_t> extract_figures_by_staging(
    const fs::path& out_dir, const std::function<Result<std::size_t>(const fs::path& staging)>& extract,
    const std::function<bool(const std::function<void()>& commit)>& commit_unless_abandoned) {
  // A sibling of the target, because a rename cannot cross file systems. The random part of the
  // name keeps parallel runs apart.
  const fs::path staging =
      out_dir.parent_path() / fmt::format(".{}.staging-{}", out_dir.filename().string(), utils::new_uuid_v4());
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  auto count = extract(staging);
  // A cancelled run, or one that never made its staging folder, has nothing to put in place, so
  // the old figures stay.
  if (!count && (count.error().code == ErrorCode::cancelled || !utils::is_directory(staging))) {
    cleanup();
    return count;
  }
  // A failed extraction still replaces the old folder with its empty one, as extracting in place
  // would have: figures of an earlier version of the file do not outlive it.
  Status placed;
  // The swap runs inside the gate, so a stop request is weighed at the moment of commit. On false
  // the swap did not run, and `placed` says nothing.
  if (!commit_unless_abandoned([&] { placed = swap_into_place(staging, out_dir); })) {
    cleanup();
    return Err(ErrorCode::cancelled, kAbandoned);
  }
  if (!placed) {
    cleanup();
    return Err(placed.error());
  }
  // May still hold the extraction's error although the swap succeeded.
  return count;
}

Result<std::size_t> figure_extraction_job(const std::string& pdf_path, const fs::path& out_dir,
                                          const std::string& document_id) {
  return extract_figures_by_staging(
      out_dir, [&](const fs::path& staging) { return extract_pdf_figures_to_dir(pdf_path, staging, document_id); },
      [](const std::function<void()>& commit) {
        // Without an abort object nobody can cancel, so the commit simply runs.
        auto abort = pdf::current_pdf_job_abort();
        if (abort) return abort->run_unless_requested(commit);
        commit();
        return true;
      });
}

}  // namespace papyrel::figures
