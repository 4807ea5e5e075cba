#include "pdf/page_guard.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pdf/mupdf_context.h"
#include "pdf/pdf_job_abort.h"
#include "utils/result.h"

namespace papyrel::pdf {

// MuPDF reports failures by long jumps: the engine calls below sit in fz_try blocks that create no
// C++ object with a destructor; the C++ state lives in objects made before the blocks.

namespace {

constexpr int kMaxFormDepth = 64;
// Objects the image walk looks at, at most (a page's resources and the forms they hold).
constexpr std::size_t kMaxImageWalkObjects = 20000;
// Bytes of an image stream read for its header: most headers sit in the first few; metadata or
// colour profiles may push one further.
constexpr std::size_t kFirstHeaderBytes = 4 * 1024;
constexpr std::size_t kHeaderBytes = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool job_aborted() {
  auto abort = current_pdf_job_abort();
  return abort && abort->requested();
}

// ---- form drawings ---------------------------------------------------------------------------

struct DrawCount {
  std::unordered_map<int, std::uint64_t> per_form;  // drawings inside one form's content, per form
  std::uint64_t total = 0;                          // drawings counted so far, repeats included
  std::uint64_t frames[kMaxFormDepth + 1] = {};     // drawings inside the content being read, per level
  int open_forms[kMaxFormDepth] = {};
  int depth = 0;
  std::uint64_t limit = 0;
  bool over = false;
};

struct FormDrawCounter {
  pdf_processor super;  // first, so the engine's processor pointer is this record
  pdf_document* doc;
  fz_cookie* cookie;
  DrawCount* count;
};

void add_draws(fz_context* ctx, FormDrawCounter* counter, std::uint64_t draws) {
  DrawCount& c = *counter->count;
  c.total = saturating_add(c.total, draws);
  c.frames[c.depth] = saturating_add(c.frames[c.depth], draws);
  if (c.total > c.limit || job_aborted()) {
    c.over = c.total > c.limit;
    counter->cookie->abort = 1;
    fz_throw(ctx, FZ_ERROR_ABORT, "page draws too many forms");
  }
}

void count_form(fz_context* ctx, FormDrawCounter* counter, pdf_obj* form, pdf_obj* resources);

void counted_Do_form(fz_context* ctx, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* page_resources) {
  auto* counter = reinterpret_cast<FormDrawCounter*>(proc);
  add_draws(ctx, counter, 1);
  count_form(ctx, counter, form, page_resources);
}

// Adds the drawings inside `form`: read once, remembered for its later drawings.
void count_form(fz_context* ctx, FormDrawCounter* counter, pdf_obj* form, pdf_obj* resources) {
  DrawCount& c = *counter->count;
  const int number = pdf_to_num(ctx, form);
  if (number != 0) {
    const auto known = c.per_form.find(number);
    if (known != c.per_form.end()) {
      add_draws(ctx, counter, known->second);
      return;
    }
  }
  if (c.depth >= kMaxFormDepth) return;
  for (int k = 0; k < c.depth; ++k)
    if (number != 0 && c.open_forms[k] == number) return;  // a cycle draws nothing more
  pdf_obj* own = pdf_dict_get(ctx, form, PDF_NAME(Resources));
  c.open_forms[c.depth++] = number;
  c.frames[c.depth] = 0;
  fz_try(ctx) { pdf_process_contents(ctx, &counter->super, counter->doc, own ? own : resources, form, counter->cookie); }
  fz_always(ctx) { --c.depth; }
  fz_catch(ctx) { fz_rethrow(ctx); }
  const std::uint64_t inside = c.frames[c.depth + 1];
  if (number != 0) c.per_form[number] = inside;
  // The drawings inside were counted in the total as they came; the level above takes them on.
  c.frames[c.depth] = saturating_add(c.frames[c.depth], inside);
}

// Whether the page's resources name a form, or its annotations carry appearances: only then can
// it draw a form at all.
bool may_draw_forms(fz_context* ctx, pdf_obj* page) {
  pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
  const int annot_count = pdf_array_len(ctx, annots);
  for (int i = 0; i < annot_count; ++i)
    if (pdf_dict_get(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(AP)) != nullptr) return true;
  pdf_obj* xobjects = pdf_dict_get(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), PDF_NAME(XObject));
  const int n = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < n; ++i)
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, xobjects, i), PDF_NAME(Subtype)), PDF_NAME(Form)))
      return true;
  return false;
}

// ---- image headers ---------------------------------------------------------------------------

std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
std::uint32_t be16(const unsigned char* p) { return (static_cast<std::uint32_t>(p[0]) << 8) | p[1]; }

// Decoded samples of w x h x n with the decoder's working copies.
std::uint64_t need_of(std::uint64_t w, std::uint64_t h, std::uint64_t n, std::uint64_t copies) {
  return saturating_mul(saturating_mul(saturating_mul(w, h), std::max<std::uint64_t>(n, 1)), copies);
}

struct ImageWalk {
  std::unordered_set<int> seen;
  std::vector<unsigned char> header;
  std::uint64_t largest = 0;
  std::uint64_t largest_decoded_when_met = 0;  // JPEG 2000 images only
};

// The first `size` bytes of a stream as stored (before its filters).
std::size_t read_raw_header(fz_context* ctx, pdf_obj* stream, ImageWalk& walk, std::size_t size) {
  walk.header.resize(size);
  fz_stream* raw = nullptr;
  std::size_t got = 0;
  fz_var(raw);
  fz_var(got);
  fz_try(ctx) {
    raw = pdf_open_raw_stream(ctx, stream);
    while (got < walk.header.size()) {
      const std::size_t n = fz_read(ctx, raw, walk.header.data() + got, walk.header.size() - got);
      if (n == 0) break;
      got += n;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, raw); }
  fz_catch(ctx) { got = 0; }
  return got;
}

// The image's filter when it has exactly one; its data is then the codestream itself.
pdf_obj* single_filter(fz_context* ctx, pdf_obj* image) {
  pdf_obj* filter = pdf_dict_get(ctx, image, PDF_NAME(Filter));
  if (pdf_is_name(ctx, filter)) return filter;
  if (pdf_is_array(ctx, filter) && pdf_array_len(ctx, filter) == 1) return pdf_array_get(ctx, filter, 0);
  return nullptr;
}

// The engine decodes a JPEG 2000 image whole as soon as a page draws it, also when only the page's
// text is read; the others it decodes when it draws them.
bool decoded_when_met(fz_context* ctx, pdf_obj* image) {
  pdf_obj* filter = single_filter(ctx, image);
  return filter != nullptr && pdf_name_eq(ctx, filter, PDF_NAME(JPXDecode));
}

std::uint64_t image_need(fz_context* ctx, pdf_obj* image, ImageWalk& walk) {
  const std::uint64_t w = static_cast<std::uint64_t>(std::max(pdf_dict_get_int(ctx, image, PDF_NAME(Width)), 0));
  const std::uint64_t h = static_cast<std::uint64_t>(std::max(pdf_dict_get_int(ctx, image, PDF_NAME(Height)), 0));
  pdf_obj* cs = pdf_dict_get(ctx, image, PDF_NAME(ColorSpace));
  const bool grey = pdf_dict_get_bool(ctx, image, PDF_NAME(ImageMask)) || pdf_name_eq(ctx, cs, PDF_NAME(DeviceGray)) ||
                    pdf_name_eq(ctx, cs, PDF_NAME(G));
  // The engine draws every image as a pixmap of at most four bytes a pixel.
  const std::uint64_t dictionary_need = need_of(w, h, grey ? 1 : 4, 1);
  pdf_obj* filter = single_filter(ctx, image);
  if (filter == nullptr) return dictionary_need;
  std::optional<std::uint64_t> (*read)(const unsigned char*, std::size_t) = nullptr;
  if (pdf_name_eq(ctx, filter, PDF_NAME(JPXDecode))) {
    read = &jpx_decode_bytes;
  } else if (pdf_name_eq(ctx, filter, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(DCT))) {
    read = &jpeg_decode_bytes;
  } else if (pdf_name_eq(ctx, filter, PDF_NAME(JBIG2Decode))) {
    read = &jbig2_decode_bytes;
  }
  if (read == nullptr) return dictionary_need;
  std::size_t n = read_raw_header(ctx, image, walk, kFirstHeaderBytes);
  std::optional<std::uint64_t> coded = read(walk.header.data(), n);
  if (!coded && n == kFirstHeaderBytes) {
    n = read_raw_header(ctx, image, walk, kHeaderBytes);
    coded = read(walk.header.data(), n);
  }
  return std::max(dictionary_need, coded.value_or(0));
}

void walk_xobjects(fz_context* ctx, pdf_obj* xobjects, ImageWalk& walk, int depth) {
  if (depth > kMaxFormDepth) return;
  const int n = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < n && walk.seen.size() < kMaxImageWalkObjects; ++i) {
    if (job_aborted()) fz_throw(ctx, FZ_ERROR_ABORT, "job aborted");
    pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
    const int number = pdf_to_num(ctx, x);
    if (number != 0 && !walk.seen.insert(number).second) continue;
    pdf_obj* subtype = pdf_dict_get(ctx, x, PDF_NAME(Subtype));
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) {
      const std::uint64_t need = image_need(ctx, x, walk);
      walk.largest = std::max(walk.largest, need);
      if (decoded_when_met(ctx, x)) walk.largest_decoded_when_met = std::max(walk.largest_decoded_when_met, need);
    } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Form))) {
      walk_xobjects(ctx, pdf_dict_get(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), PDF_NAME(XObject)), walk,
                    depth + 1);
    }
  }
}

}  // namespace

std::optional<std::uint64_t> jpx_decode_bytes(const unsigned char* data, std::size_t size) {
  // The codestream starts with SOC (FF 4F) and SIZ (FF 51), inside a JP2 file's boxes or bare.
  for (std::size_t i = 0; i + 42 <= size; ++i) {
    if (data[i] != 0xFF || data[i + 1] != 0x4F || data[i + 2] != 0xFF || data[i + 3] != 0x51) continue;
    const unsigned char* siz = data + i + 4;  // Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, ...
    const std::uint64_t x = be32(siz + 4), y = be32(siz + 8), x0 = be32(siz + 12), y0 = be32(siz + 16);
    const std::uint64_t components = be16(siz + 36);
    if (x <= x0 || y <= y0 || components == 0) return std::nullopt;
    // The decoder keeps 32-bit samples, and the engine a pixmap of its own.
    return need_of(x - x0, y - y0, components, 5);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> jpeg_decode_bytes(const unsigned char* data, std::size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= size) {
    if (data[i] != 0xFF) return std::nullopt;
    const unsigned char marker = data[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // no frame header before the scan
    const std::size_t length = be16(data + i + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 10 > size) return std::nullopt;
      const std::uint64_t height = be16(data + i + 5), width = be16(data + i + 7), components = data[i + 9];
      // The decoded samples, the decoder's coefficient buffers (two bytes a sample when the image
      // is progressive) and the engine's pixmap.
      return need_of(width, height, components, 4);
    }
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> jbig2_decode_bytes(const unsigned char* data, std::size_t size) {
  // Embedded JBIG2: segments without the file header. Each segment header: number (4), flags (1),
  // referred-to segments, page association (1 or 4), data length (4); then its data.
  std::size_t i = 0;
  for (int segment = 0; segment < 64 && i + 11 <= size; ++segment) {
    const std::uint32_t number = be32(data + i);
    const unsigned char flags = data[i + 4];
    std::size_t p = i + 5;
    std::uint64_t referred = data[p] >> 5;
    if (referred == 7) {
      if (p + 4 > size) return std::nullopt;
      referred = be32(data + p) & 0x1FFFFFFF;
      p += 4 + (referred + 8) / 8;
    } else {
      p += 1;
    }
    const std::size_t ref_size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
    p += static_cast<std::size_t>(std::min<std::uint64_t>(referred, size)) * ref_size;
    p += (flags & 0x40) ? 4 : 1;
    if (p + 4 > size) return std::nullopt;
    const std::uint64_t length = be32(data + p);
    p += 4;
    if ((flags & 0x3F) == 48) {  // page information
      if (p + 8 > size) return std::nullopt;
      const std::uint64_t width = be32(data + p), height = be32(data + p + 4);
      // A height left open (0xffffffff) is given by the stripes; the dictionary's height then counts.
      if (height == 0xFFFFFFFFu) return need_of(width, 1, 1, 1);
      return need_of(width, height, 1, 1);
    }
    if (length == 0xFFFFFFFFu || length > size - p) return std::nullopt;
    i = p + static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

Result<std::uint64_t> count_page_form_draws(fz_context* ctx, pdf_document* doc, pdf_obj* page, std::uint64_t limit) {
  DrawCount count;
  count.limit = limit;
  fz_cookie cookie{};
  FormDrawCounter* counter = nullptr;
  const char* failure = nullptr;
  fz_var(counter);
  fz_var(failure);
  fz_try(ctx) {
    if (may_draw_forms(ctx, page)) {
      counter = static_cast<FormDrawCounter*>(pdf_new_processor(ctx, sizeof(FormDrawCounter)));
      counter->super.op_Do_form = counted_Do_form;
      counter->doc = doc;
      counter->cookie = &cookie;
      counter->count = &count;
      pdf_process_contents(ctx, &counter->super, doc, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)),
                           pdf_dict_get(ctx, page, PDF_NAME(Contents)), &cookie);
      // Each annotation's appearance is drawn with the page.
      pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
      const int annot_count = pdf_array_len(ctx, annots);
      for (int i = 0; i < annot_count; ++i) {
        pdf_obj* normal =
            pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(AP)), PDF_NAME(N));
        const int states = pdf_is_stream(ctx, normal) ? 1 : pdf_dict_len(ctx, normal);
        for (int k = 0; k < states; ++k) {
          pdf_obj* form = pdf_is_stream(ctx, normal) ? normal : pdf_dict_get_val(ctx, normal, k);
          if (!pdf_is_stream(ctx, form)) continue;
          add_draws(ctx, counter, 1);
          count_form(ctx, counter, form, nullptr);
        }
      }
      pdf_close_processor(ctx, &counter->super);
    }
  }
  fz_always(ctx) { pdf_drop_processor(ctx, reinterpret_cast<pdf_processor*>(counter)); }
  fz_catch(ctx) {
    // Past the limit the count stops there; any other failure is the caller's to report.
    if (!count.over) failure = fz_caught_message(ctx);
  }
  if (failure != nullptr) return Err(std::string(failure));
  return count.over ? saturating_add(limit, 1) : count.total;
}

namespace {

Result<ImageWalk> walk_page_images(fz_context* ctx, pdf_obj* page) {
  ImageWalk walk;
  const char* failure = nullptr;
  fz_var(failure);
  fz_try(ctx) {
    walk_xobjects(ctx, pdf_dict_get(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), PDF_NAME(XObject)),
                  walk, 0);
  }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  if (failure != nullptr) return Err(std::string(failure));
  return walk;
}

}  // namespace

Result<std::uint64_t> largest_image_decode_bytes(fz_context* ctx, pdf_document*, pdf_obj* page) {
  PAPYREL_TRY(const auto walk, walk_page_images(ctx, page));
  return walk.largest;
}

Result<std::uint64_t> largest_image_decoded_when_met(fz_context* ctx, pdf_document*, pdf_obj* page) {
  PAPYREL_TRY(const auto walk, walk_page_images(ctx, page));
  return walk.largest_decoded_when_met;
}

Result<PageWork> check_page_work(fz_context* ctx, pdf_document* doc, pdf_obj* page, bool decodes_images) {
  PAPYREL_TRY(const std::uint64_t draws, count_page_form_draws(ctx, doc, page));
  if (draws > kMaxPageFormDraws) return PageWork::past_limits;
  if (!decodes_images) return PageWork::within_limits;
  PAPYREL_TRY(const std::uint64_t image, largest_image_decode_bytes(ctx, doc, page));
  if (image > mupdf::context_budget(ctx).limit()) return PageWork::past_limits;
  return PageWork::within_limits;
}

}  // namespace papyrel::pdf
