#include "pdf/render/pdfium_binding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <mupdf/pdf.h>
#include <unicode/uchar.h>

#include "kernel/resource_paths.h"
#include "pdf/font_widths.h"
#include "pdf/glyph_names.h"
#include "pdf/mupdf_context.h"
#include "pdf/page_guard.h"
#include "pdf/page_work.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_file.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::pdf {

// MuPDF reports failures by long jumps: every engine call below sits in a fz_try block that creates
// no C++ object with a destructor, and messages are copied out only after the block.

namespace {

// The process-wide engine lock: held by every live binding.
std::mutex g_lock_mutex;
std::condition_variable g_lock_released;
bool g_lock_held = false;

std::size_t g_lock_waiters = 0;

bool acquire_engine_lock(const std::shared_ptr<PdfJobAbort>& abort) {
  std::unique_lock<std::mutex> lock(g_lock_mutex);
  ++g_lock_waiters;
  while (true) {
    // An abandoned job gives up instead of starting engine work nobody waits for.
    if (abort && abort->requested()) {
      --g_lock_waiters;
      return false;
    }
    if (!g_lock_held) break;
    g_lock_released.wait_for(lock, std::chrono::milliseconds(50));
  }
  --g_lock_waiters;
  g_lock_held = true;
  return true;
}

void release_engine_lock() {
  {
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    g_lock_held = false;
  }
  g_lock_released.notify_all();
}

constexpr const char* kEngineName = "mupdf " FZ_VERSION;

}  // namespace

struct PdfiumEngine {
  fz_context* ctx = nullptr;
  std::shared_ptr<PdfJobAbort> abort;  // always set: the job's signal, or one of our own
  bool holds_lock = false;

  fz_cookie* cookie() const { return static_cast<fz_cookie*>(abort->engine_cookie()); }

  ~PdfiumEngine() {
    mupdf::drop_context(ctx);
    if (holds_lock) release_engine_lock();
  }
};

// ---- text page ------------------------------------------------------------------------------

PdfiumTextPage::PdfiumTextPage(std::vector<Char> chars, std::vector<std::string> font_names, float page_width,
                               float page_height)
    : chars_(std::move(chars)), font_names_(std::move(font_names)), page_width_(page_width), page_height_(page_height) {
  if (font_names_.empty()) font_names_.emplace_back();
  for (const auto& name : font_names_) font_name_valid_.push_back(utils::is_valid_utf8(name));
}

bool PdfiumTextPage::font_name_is_valid_utf8(int index) const {
  if (index < 0 || index >= count_chars()) return true;
  const std::uint32_t font = chars_[static_cast<std::size_t>(index)].font;
  return font < font_name_valid_.size() ? font_name_valid_[font] : true;
}

int PdfiumTextPage::is_hyphen(int index) const {
  if (index < 0 || index >= count_chars()) return -1;
  return chars_[static_cast<std::size_t>(index)].hyphen ? 1 : 0;
}

std::uint32_t PdfiumTextPage::get_unicode(int index) const {
  if (index < 0 || index >= count_chars()) return 0;
  return chars_[static_cast<std::size_t>(index)].unicode;
}

double PdfiumTextPage::get_char_angle(int index) const {
  if (index < 0 || index >= count_chars()) return -1.0;
  return chars_[static_cast<std::size_t>(index)].angle;
}

std::optional<PdfiumCharBox> PdfiumTextPage::get_loose_char_box(int index) const {
  if (index < 0 || index >= count_chars()) return std::nullopt;
  return chars_[static_cast<std::size_t>(index)].box;
}

const std::string& PdfiumTextPage::get_font_name(int index) const {
  if (index < 0 || index >= count_chars()) return font_names_[0];
  const std::uint32_t font = chars_[static_cast<std::size_t>(index)].font;
  return font < font_names_.size() ? font_names_[font] : font_names_[0];
}

float PdfiumTextPage::get_font_size(int index) const {
  if (index < 0 || index >= count_chars()) return 0.0f;
  return chars_[static_cast<std::size_t>(index)].font_size;
}

std::optional<PdfiumCharMatrix> PdfiumTextPage::get_matrix(int index) const {
  if (index < 0 || index >= count_chars()) return std::nullopt;
  return chars_[static_cast<std::size_t>(index)].matrix;
}

std::string PdfiumTextPage::get_bounded_text(float left, float top, float right, float bottom) const {
  const float lo_x = std::min(left, right), hi_x = std::max(left, right);
  const float lo_y = std::min(top, bottom), hi_y = std::max(top, bottom);
  const bool whole_page = lo_x <= 0.0f && lo_y <= 0.0f && hi_x >= page_width_ && hi_y >= page_height_;
  std::string out;
  const Char* previous = nullptr;
  for (const Char& c : chars_) {
    if (!whole_page) {
      const float cx = (c.box.left + c.box.right) / 2.0f;
      const float cy = (c.box.top + c.box.bottom) / 2.0f;
      if (cx < lo_x || cx > hi_x || cy < lo_y || cy > hi_y) continue;
    }
    if (previous != nullptr && c.line != previous->line) out.push_back('\n');
    utils::append_utf8(out, c.unicode);
    previous = &c;
  }
  return out;
}

// ---- page -----------------------------------------------------------------------------------

PdfiumPage::PdfiumPage(std::shared_ptr<PdfiumEngine> engine, void* page, std::uint32_t number, float width,
                       float height, std::uint64_t refusals)
    : engine_(std::move(engine)),
      page_(page),
      number_(number),
      width_(width),
      height_(height),
      refusals_before_(refusals) {}

PdfiumPage::PdfiumPage(PdfiumPage&& other) noexcept
    : engine_(std::move(other.engine_)),
      page_(std::exchange(other.page_, nullptr)),
      number_(other.number_),
      width_(other.width_),
      height_(other.height_),
      refusals_before_(other.refusals_before_) {}

PdfiumPage& PdfiumPage::operator=(PdfiumPage&& other) noexcept {
  if (this != &other) {
    if (page_ != nullptr) fz_drop_page(engine_->ctx, static_cast<fz_page*>(page_));
    engine_ = std::move(other.engine_);
    page_ = std::exchange(other.page_, nullptr);
    number_ = other.number_;
    width_ = other.width_;
    height_ = other.height_;
    refusals_before_ = other.refusals_before_;
  }
  return *this;
}

PdfiumPage::~PdfiumPage() {
  if (page_ != nullptr) fz_drop_page(engine_->ctx, static_cast<fz_page*>(page_));
}

namespace {

bool is_hyphen_char(int c) { return c == '-' || c == 0x00AD || c == 0x2010; }

bool is_space_char(int c) { return c == ' ' || c == 0x00A0 || c == '\t'; }

int first_visible_char(const fz_stext_line* line) {
  for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next)
    if (!is_space_char(ch->c)) return ch->c;
  return 0;
}

// Counts the characters a page's text device receives and stops the page once they pass the
// cap, before the device stores them. The counting functions sit in front of the device's own
// text functions; the device runs on the thread that reads the page, which finds its count here.
struct TextCap {
  using FillText = void (*)(fz_context*, fz_device*, const fz_text*, fz_matrix, fz_colorspace*, const float*, float,
                            fz_color_params);
  using StrokeText = void (*)(fz_context*, fz_device*, const fz_text*, const fz_stroke_state*, fz_matrix,
                              fz_colorspace*, const float*, float, fz_color_params);
  using ClipText = void (*)(fz_context*, fz_device*, const fz_text*, fz_matrix, fz_rect);
  using ClipStrokeText = void (*)(fz_context*, fz_device*, const fz_text*, const fz_stroke_state*, fz_matrix, fz_rect);
  using IgnoreText = void (*)(fz_context*, fz_device*, const fz_text*, fz_matrix);

  std::uint64_t chars = 0;
  bool over = false;
  GlyphNameCache glyph_names;
  FillText fill_text = nullptr;
  StrokeText stroke_text = nullptr;
  ClipText clip_text = nullptr;
  ClipStrokeText clip_stroke_text = nullptr;
  IgnoreText ignore_text = nullptr;
};

thread_local TextCap* t_text_cap = nullptr;

void count_text(fz_context* ctx, const fz_text* text) {
  TextCap* cap = t_text_cap;
  for (const fz_text_span* span = text->head; span != nullptr; span = span->next)
    cap->chars += static_cast<std::uint64_t>(span->len);
  if (cap->chars > mupdf::kMaxPageTextChars) {
    cap->over = true;
    fz_throw(ctx, FZ_ERROR_ABORT, "page text past the character cap");
  }
  read_unmapped_glyphs_by_name(ctx, text, cap->glyph_names);
}

void capped_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                      const float* color, float alpha, fz_color_params params) {
  count_text(ctx, text);
  t_text_cap->fill_text(ctx, dev, text, ctm, cs, color, alpha, params);
}

void capped_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                        fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  count_text(ctx, text);
  t_text_cap->stroke_text(ctx, dev, text, stroke, ctm, cs, color, alpha, params);
}

void capped_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  count_text(ctx, text);
  t_text_cap->clip_text(ctx, dev, text, ctm, scissor);
}

void capped_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                             fz_matrix ctm, fz_rect scissor) {
  count_text(ctx, text);
  t_text_cap->clip_stroke_text(ctx, dev, text, stroke, ctm, scissor);
}

void capped_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  count_text(ctx, text);
  t_text_cap->ignore_text(ctx, dev, text, ctm);
}

// A page's text does not pay for its drawing: the drawing callbacks, which the text device leaves
// empty, look at the page's work watch instead, so a glyph program or pattern that draws without
// end (inside one text-showing operator, where the interpreter's own abort check never comes)
// stops once the page has cost its limit. A look at the thread's clock is a system call: every
// few hundred drawings.
thread_local const PageWorkWatch* t_page_watch = nullptr;
thread_local unsigned t_drawings_since_look = 0;

void look_at_page_work(fz_context* ctx) {
  if (t_page_watch == nullptr || ++t_drawings_since_look < 256) return;
  t_drawings_since_look = 0;
  if (t_page_watch->over_now()) fz_throw(ctx, FZ_ERROR_ABORT, "page text past its work limit");
}

void watched_fill_path(fz_context* ctx, fz_device*, const fz_path*, int, fz_matrix, fz_colorspace*, const float*,
                       float, fz_color_params) {
  look_at_page_work(ctx);
}

void watched_stroke_path(fz_context* ctx, fz_device*, const fz_path*, const fz_stroke_state*, fz_matrix,
                         fz_colorspace*, const float*, float, fz_color_params) {
  look_at_page_work(ctx);
}

void watched_fill_shade(fz_context* ctx, fz_device*, fz_shade*, fz_matrix, float, fz_color_params) {
  look_at_page_work(ctx);
}

void watched_fill_image(fz_context* ctx, fz_device*, fz_image*, fz_matrix, float, fz_color_params) {
  look_at_page_work(ctx);
}

void watched_fill_image_mask(fz_context* ctx, fz_device*, fz_image*, fz_matrix, fz_colorspace*, const float*, float,
                             fz_color_params) {
  look_at_page_work(ctx);
}

// Fills the drawing callbacks that the device leaves empty (an empty callback and this one differ
// only in the look).
void install_page_work_watch(fz_device* dev) {
  if (dev->fill_path == nullptr) dev->fill_path = watched_fill_path;
  if (dev->stroke_path == nullptr) dev->stroke_path = watched_stroke_path;
  if (dev->fill_shade == nullptr) dev->fill_shade = watched_fill_shade;
  if (dev->fill_image == nullptr) dev->fill_image = watched_fill_image;
  if (dev->fill_image_mask == nullptr) dev->fill_image_mask = watched_fill_image_mask;
}

// Puts the counting functions in front of the device's text functions that it has.
void install_text_cap(fz_device* dev, TextCap& cap) {
  cap.fill_text = dev->fill_text;
  cap.stroke_text = dev->stroke_text;
  cap.clip_text = dev->clip_text;
  cap.clip_stroke_text = dev->clip_stroke_text;
  cap.ignore_text = dev->ignore_text;
  if (dev->fill_text != nullptr) dev->fill_text = capped_fill_text;
  if (dev->stroke_text != nullptr) dev->stroke_text = capped_stroke_text;
  if (dev->clip_text != nullptr) dev->clip_text = capped_clip_text;
  if (dev->clip_stroke_text != nullptr) dev->clip_stroke_text = capped_clip_stroke_text;
  if (dev->ignore_text != nullptr) dev->ignore_text = capped_ignore_text;
}

}  // namespace

Result<PdfiumTextPage> PdfiumPage::load_text_page() const {
  fz_context* ctx = engine_->ctx;
  fz_page* page = static_cast<fz_page*>(page_);
  fz_stext_page* stext = nullptr;
  fz_device* dev = nullptr;
  const char* failure = nullptr;
  fz_var(failure);
  fz_rect bounds = fz_empty_rect;
  fz_var(stext);
  fz_var(dev);
  // The page's own abort record: set when the page has cost its work limit, or when the job is
  // abandoned. The checks before the run count against the page's work too.
  fz_cookie page_cookie{};
  const auto limit = page_text_work_limit();
  const PageWorkWatch watch(limit, &page_cookie, engine_->abort);
  auto given_up = [&](std::string why) {
    PdfiumTextPage empty({}, {}, width_, height_);
    empty.set_given_up(std::move(why));
    return empty;
  };
  auto after_work_limit = [&] { return given_up(fmt::format("after {} ms of processor time", limit.count())); };
  // A page that draws its forms past all measure is refused before its content runs; one whose
  // text would make the engine decode an image larger than any block a page's text needs leaves its
  // text to the other engine.
  if (pdf_page* pdf = pdf_page_from_fz_page(ctx, page)) {
    auto work = check_page_work(ctx, pdf->doc, pdf->obj, false);
    if (watch.over() && !engine_->abort->requested()) return after_work_limit();
    if (!work) return Err(work.error());
    if (*work == PageWork::past_limits) {
      mupdf::context_budget(ctx).note_page_over_limit(number_, 0);
      return Err(mupdf::page_memory_error(number_));
    }
    const auto decoded = largest_image_decoded_when_met(ctx, pdf->doc, pdf->obj);
    if (decoded && *decoded > mupdf::kLargestTextBlock)
      return given_up(fmt::format("for a JPEG 2000 image of {} MiB", *decoded >> 20));
    mend_page_font_widths(ctx, pdf->obj);
  }
  TextCap cap;
  t_text_cap = &cap;
  t_page_watch = &watch;
  // The engine decodes an inline image whole, into samples as large as the image claims, however few
  // its data: a page's text needs no block that large.
  const mupdf::ScopedBlockCap block_cap(mupdf::kLargestTextBlock);
  t_drawings_since_look = 0;
  // A refusal met while loading the page counts as well: had the store not given memory back
  // then, the text would have met it.
  const std::uint64_t refusals = refusals_before_;
  fz_try(ctx) {
    bounds = fz_bound_page(ctx, page);
    // Default options: ligatures are spelled out as their letters (each with its share of the
    // glyph box), missing spaces are added at wide gaps, tabs become spaces.
    fz_stext_options options;
    std::memset(&options, 0, sizeof(options));
    stext = fz_new_stext_page(ctx, bounds);
    dev = fz_new_stext_device(ctx, stext, &options);
    install_text_cap(dev, cap);
    install_page_work_watch(dev);
    fz_run_page_contents(ctx, page, dev, fz_identity, &page_cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, stext);
    stext = nullptr;
    failure = fz_caught_message(ctx);
  }
  t_text_cap = nullptr;
  t_page_watch = nullptr;
  if (watch.over() && !engine_->abort->requested()) {
    // Given up: no text from this engine for the page (the other engine's is used).
    fz_drop_stext_page(ctx, stext);
    return after_work_limit();
  }
  if (const std::size_t refused = block_cap.largest_refused(); refused != 0 && !engine_->abort->requested()) {
    fz_drop_stext_page(ctx, stext);
    return given_up(fmt::format("for a block of {} MiB", refused >> 20));
  }
  // The interpreter goes on after many errors inside a page, a refused allocation among them, so
  // the page's outcome is judged by the cap and the refusals rather than by the error alone.
  if (cap.over || mupdf::context_refusals(ctx) != refusals) {
    fz_drop_stext_page(ctx, stext);
    mupdf::context_budget(ctx).note_page_over_limit(number_, cap.over ? 0 : mupdf::context_refused_need(ctx));
    return Err(mupdf::page_memory_error(number_));
  }
  if (failure != nullptr) return Err(std::string(failure));
  if (engine_->abort->requested()) {
    fz_drop_stext_page(ctx, stext);
    return Err("job aborted");
  }

  // User space of the displayed page: origin bottom-left, y upward.
  const float origin_x = bounds.x0;
  const float page_top = bounds.y1;
  std::vector<PdfiumTextPage::Char> chars;
  std::vector<std::string> font_names(1);
  std::vector<const fz_font*> fonts(1, nullptr);
  auto font_index = [&](const fz_font* font) -> std::uint32_t {
    if (font == nullptr) return 0;
    for (std::size_t k = fonts.size(); k-- > 1;)
      if (fonts[k] == font) return static_cast<std::uint32_t>(k);
    fonts.push_back(font);
    font_names.emplace_back(fz_font_name(ctx, const_cast<fz_font*>(font)));
    return static_cast<std::uint32_t>(fonts.size() - 1);
  };
  std::uint32_t last_font_index = 0;
  const fz_font* last_font = nullptr;

  // Lines in the order the engine built them (content order); remember where each line's chars
  // start so the word-breaking hyphen can be flagged once the following line is known.
  std::vector<const fz_stext_line*> lines;
  for (fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) lines.push_back(line);
  }
  std::size_t char_count = 0;
  for (const fz_stext_line* line : lines)
    for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) ++char_count;
  chars.reserve(char_count);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const fz_stext_line* line = lines[li];
    // The engine gives each line's baseline direction in page space (y downward); the angle is the
    // counter-clockwise angle of that direction in user space, shared by the line's characters.
    double angle = std::atan2(-static_cast<double>(line->dir.y), static_cast<double>(line->dir.x));
    if (angle < 0) angle += 2.0 * M_PI;
    const float cos_a = static_cast<float>(std::cos(angle));
    const float sin_a = static_cast<float>(std::sin(angle));
    const std::size_t line_start = chars.size();
    for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
      PdfiumTextPage::Char c;
      c.unicode = static_cast<std::uint32_t>(ch->c);
      c.angle = angle;
      const fz_rect r = fz_rect_from_quad(ch->quad);
      c.box.left = r.x0 - origin_x;
      c.box.right = r.x1 - origin_x;
      c.box.top = page_top - r.y0;
      c.box.bottom = page_top - r.y1;
      if (ch->font != last_font) {
        last_font = ch->font;
        last_font_index = font_index(ch->font);
      }
      c.font = last_font_index;
      c.line = static_cast<std::uint32_t>(li);
      // The engine's size already includes the text matrix's scale; the matrix carries only the
      // rotation, so size × d gives the size of upright text and a negative one upside down.
      c.font_size = ch->size;
      c.matrix = PdfiumCharMatrix{cos_a, sin_a, -sin_a, cos_a, ch->origin.x - origin_x, page_top - ch->origin.y};
      chars.push_back(c);
    }
    // A hyphen ending a line after a letter, with the next line starting with a letter, breaks a word.
    std::size_t last = chars.size();
    while (last > line_start && is_space_char(static_cast<int>(chars[last - 1].unicode))) --last;
    if (last > line_start + 1 && is_hyphen_char(static_cast<int>(chars[last - 1].unicode)) && li + 1 < lines.size()) {
      const std::uint32_t before = chars[last - 2].unicode;
      const int next = first_visible_char(lines[li + 1]);
      const bool letter_before = utils::is_unicode_whitespace(before) ? false : u_isalpha(static_cast<UChar32>(before));
      if (letter_before && next != 0 && u_isalpha(next)) chars[last - 1].hyphen = true;
    }
  }
  fz_drop_stext_page(ctx, stext);
  return PdfiumTextPage(std::move(chars), std::move(font_names), width_, height_);
}

Result<std::vector<std::uint8_t>> PdfiumPage::render_rgba(int bitmap_width, int bitmap_height, bool with_forms) const {
  if (bitmap_width <= 0 || bitmap_height <= 0) return Errf("invalid bitmap size {}x{}", bitmap_width, bitmap_height);
  fz_context* ctx = engine_->ctx;
  fz_page* page = static_cast<fz_page*>(page_);
  // Drawing a page costs at most what reading its text may: a page whose decoders or drawing would
  // run on (a bomb between two ordinary pages) is not drawn, and the pages around it are.
  fz_cookie page_cookie{};
  fz_cookie* cookie = &page_cookie;
  const auto limit = page_text_work_limit();
  const PageWorkWatch watch(limit, cookie, engine_->abort);
  auto past_work_limit = [&]() -> Result<std::vector<std::uint8_t>> {
    return Errf("drawing the page passed its limit of {} ms of processor time", limit.count());
  };
  // A page whose forms or images are past the job's limits is not drawn; the page stays readable
  // as text, so nothing is noted for the job.
  if (pdf_page* pdf = pdf_page_from_fz_page(ctx, page)) {
    auto work = check_page_work(ctx, pdf->doc, pdf->obj, true);
    if (watch.over()) return past_work_limit();
    if (!work) return Err(work.error());
    if (*work == PageWork::past_limits) return Err(mupdf::page_memory_error(number_));
    mend_page_font_widths(ctx, pdf->obj);
  }
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  const char* failure = nullptr;
  fz_var(failure);
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    const fz_rect bounds = fz_bound_page(ctx, page);
    const float scale = static_cast<float>(bitmap_width) / width_;
    const fz_matrix ctm = fz_concat(fz_translate(-bounds.x0, -bounds.y0), fz_scale(scale, scale));
    pix = fz_new_pixmap(ctx, fz_device_rgb(ctx), bitmap_width, bitmap_height, nullptr, 1);
    fz_clear_pixmap_with_value(ctx, pix, 255);  // opaque white, alpha included
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page_contents(ctx, page, dev, ctm, cookie);
    fz_run_page_annots(ctx, page, dev, ctm, cookie);
    if (with_forms) fz_run_page_widgets(ctx, page, dev, ctm, cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    failure = fz_caught_message(ctx);
  }
  if (engine_->abort->requested()) {
    fz_drop_pixmap(ctx, pix);
    return Err("job aborted");
  }
  if (watch.over()) {
    fz_drop_pixmap(ctx, pix);
    return past_work_limit();
  }
  if (failure != nullptr) return Err(std::string(failure));
  // The pixmap has straight RGBA here: the background is opaque, so premultiplied equals straight.
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
  const std::size_t row_bytes = static_cast<std::size_t>(bitmap_width) * 4;
  std::vector<std::uint8_t> pixels(row_bytes * static_cast<std::size_t>(bitmap_height));
  for (int y = 0; y < bitmap_height; ++y)
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * row_bytes, samples + y * stride, row_bytes);
  fz_drop_pixmap(ctx, pix);
  return pixels;
}

// ---- document -------------------------------------------------------------------------------

PdfiumDocument::PdfiumDocument(std::shared_ptr<PdfiumEngine> engine, void* doc) : engine_(std::move(engine)), doc_(doc) {}

PdfiumDocument::PdfiumDocument(PdfiumDocument&& other) noexcept
    : engine_(std::move(other.engine_)),
      doc_(std::exchange(other.doc_, nullptr)),
      pages_checked_(std::exchange(other.pages_checked_, false)),
      page_tree_prepared_(std::exchange(other.page_tree_prepared_, false)) {}

PdfiumDocument& PdfiumDocument::operator=(PdfiumDocument&& other) noexcept {
  if (this != &other) {
    drop();
    engine_ = std::move(other.engine_);
    doc_ = std::exchange(other.doc_, nullptr);
    pages_checked_ = std::exchange(other.pages_checked_, false);
    page_tree_prepared_ = std::exchange(other.page_tree_prepared_, false);
  }
  return *this;
}

PdfiumDocument::~PdfiumDocument() { drop(); }

void PdfiumDocument::drop() {
  if (doc_ == nullptr) return;
  auto* doc = static_cast<fz_document*>(doc_);
  if (page_tree_prepared_) release_page_tree(engine_->ctx, pdf_document_from_fz_document(engine_->ctx, doc));
  fz_drop_document(engine_->ctx, doc);
  doc_ = nullptr;
  pages_checked_ = false;
  page_tree_prepared_ = false;
}

void PdfiumDocument::prepare_pages() const {
  if (pages_checked_) return;
  pages_checked_ = true;
  if (pdf_document* pdf = pdf_document_from_fz_document(engine_->ctx, static_cast<fz_document*>(doc_)))
    page_tree_prepared_ = prepare_page_tree(engine_->ctx, pdf);
}

std::uint32_t PdfiumDocument::page_count() const {
  prepare_pages();
  fz_context* ctx = engine_->ctx;
  int count = 0;
  int objects = 0;
  fz_var(count);
  fz_var(objects);
  fz_try(ctx) {
    count = fz_count_pages(ctx, static_cast<fz_document*>(doc_));
    pdf_document* pdf = pdf_document_from_fz_document(ctx, static_cast<fz_document*>(doc_));
    objects = pdf != nullptr ? pdf_xref_len(ctx, pdf) : count;
  }
  fz_catch(ctx) { count = 0; }
  // Every page is an object of its own, so a claimed count above the number of objects cannot be
  // real; callers size their work by this count.
  count = std::min(count, objects);
  return count < 0 ? 0u : static_cast<std::uint32_t>(count);
}

bool PdfiumDocument::has_form() const {
  fz_context* ctx = engine_->ctx;
  pdf_document* pdf = pdf_document_from_fz_document(ctx, static_cast<fz_document*>(doc_));
  if (pdf == nullptr) return false;
  int has = 0;
  fz_var(has);
  fz_try(ctx) {
    pdf_obj* fields = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/AcroForm/Fields");
    has = pdf_array_len(ctx, fields) > 0;
  }
  fz_catch(ctx) { has = 0; }
  return has != 0;
}

Result<PdfiumPage> PdfiumDocument::load_page(std::uint32_t index) const {
  prepare_pages();
  fz_context* ctx = engine_->ctx;
  fz_document* doc = static_cast<fz_document*>(doc_);
  fz_page* page = nullptr;
  fz_rect bounds = fz_empty_rect;
  const char* failure = nullptr;
  fz_var(failure);
  fz_var(page);
  if (engine_->abort->requested()) return Err("job aborted");
  if (index > static_cast<std::uint32_t>(INT32_MAX)) return Err("invalid page number");
  const std::uint64_t refusals = mupdf::context_refusals(ctx);
  fz_try(ctx) {
    const int count = fz_count_pages(ctx, doc);
    if (static_cast<int>(index) >= count) fz_throw(ctx, FZ_ERROR_GENERIC, "page index %u out of range (%d pages)", index, count);
    page = fz_load_page(ctx, doc, static_cast<int>(index));
    bounds = fz_bound_page(ctx, page);
  }
  fz_catch(ctx) {
    fz_drop_page(ctx, page);
    failure = fz_caught_message(ctx);
  }
  if (failure != nullptr) {
    // A page whose objects (its annotations, its resources) do not fit is past the memory limits,
    // whatever the engine made of the refusal.
    if (mupdf::context_refusals(ctx) != refusals) {
      mupdf::context_budget(ctx).note_page_over_limit(index + 1, mupdf::context_refused_need(ctx));
      return Err(mupdf::page_memory_error(index + 1));
    }
    return Err(std::string(failure));
  }
  return PdfiumPage(engine_, page, index + 1, bounds.x1 - bounds.x0, bounds.y1 - bounds.y0, refusals);
}

// ---- binding --------------------------------------------------------------------------------

PdfiumBinding::PdfiumBinding(std::shared_ptr<PdfiumEngine> engine) : engine_(std::move(engine)) {}
PdfiumBinding::PdfiumBinding(PdfiumBinding&&) noexcept = default;
PdfiumBinding& PdfiumBinding::operator=(PdfiumBinding&&) noexcept = default;
PdfiumBinding::~PdfiumBinding() = default;

bool PdfiumBinding::abort_requested() const { return engine_ && engine_->abort->requested(); }

std::optional<std::uint32_t> PdfiumBinding::page_over_limit() const {
  if (!engine_ || engine_->ctx == nullptr) return std::nullopt;
  return mupdf::context_budget(engine_->ctx).page_over_limit();
}

std::optional<std::string> PdfiumBinding::memory_error() const {
  if (!engine_ || engine_->ctx == nullptr) return std::nullopt;
  return mupdf::context_budget(engine_->ctx).memory_error();
}

Result<PdfiumDocument> PdfiumBinding::load_document(const std::string& path) const {
  if (!engine_) return Err("binding released");
  // The engine opens the path itself: a FIFO or device must not reach it.
  PAPYREL_CHECK(utils::check_regular_file(path));
  // A file whose tail after its last "%%EOF" outweighs its head is read up to the cut first.
  if (const auto head = outweighing_tail_cut(path)) {
    if (auto doc = open_document(path, head)) return doc;
  }
  return open_document(path, std::nullopt);
}

Result<PdfiumDocument> PdfiumBinding::open_document(const std::string& path, std::optional<std::uint64_t> length) const {
  fz_context* ctx = engine_->ctx;
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  const char* failure = nullptr;
  fz_var(failure);
  const char* file = path.c_str();
  fz_var(stream);
  fz_var(doc);
  fz_try(ctx) {
    // The document reads the opened file through the stream, in pieces; nothing is copied into
    // memory.
    stream = open_pdf_file_stream(ctx, file, length);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""))
      fz_throw(ctx, FZ_ERROR_GENERIC, "password required");
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    fz_drop_document(ctx, doc);
    failure = fz_caught_message(ctx);
  }
  if (failure != nullptr) return Err(std::string(failure));
  return PdfiumDocument(engine_, doc);
}

Result<PdfiumBinding> bind_pdfium() {
  auto engine = std::make_shared<PdfiumEngine>();
  engine->abort = current_pdf_job_abort();
  if (!engine->abort) engine->abort = std::make_shared<PdfJobAbort>();
  if (!acquire_engine_lock(engine->abort)) return Errf("bind pdfium {}: {}", kEngineName, "job aborted");
  engine->holds_lock = true;
  engine->ctx = mupdf::new_context();
  if (engine->ctx == nullptr) return Errf("bind pdfium {}: {}", kEngineName, "cannot create engine context");
  return PdfiumBinding(std::move(engine));
}

std::size_t engine_lock_waiters() {
  std::lock_guard<std::mutex> lock(g_lock_mutex);
  return g_lock_waiters;
}

Result<std::uint32_t> pdfium_page_count(const PdfiumBinding& binding, const std::string& path) {
  auto doc = binding.load_document(path);
  if (!doc) return Errf("pdfium load: {}", doc.error());
  return doc->page_count();
}

std::vector<std::filesystem::path> find_pdfium_dll(const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::filesystem::path> found;
  for (const auto& folder : candidates) {
    std::error_code ec;
    // Any entry counts, a folder included.
    if (std::filesystem::symlink_status(folder / kernel::kPdfiumLibraryName, ec).type() !=
        std::filesystem::file_type::not_found && !ec)
      found.push_back(folder);
  }
  return found;
}

}  // namespace papyrel::pdf
