// The native PDF engine binding: documents, pages, the text page with per-character geometry and
// fonts, and page rendering. It is our own layer over MuPDF (linked in), offering the operations
// the text-layer reader and the renderer need in the shape of the platform PDF library's C
// interface: positions in PDF user space (points, origin bottom-left, y upward), angles in radians
// counter-clockwise, one text-page character index per character in content order.
//
// Page space is the page as displayed: a page's /Rotate is applied, so the page size, the character
// boxes and the rendered bitmap share one frame.
//
// A binding holds the process-wide engine lock from its creation to its destruction, so engine work
// never overlaps anywhere in the process. Documents and pages opened through it share its engine
// state: drop them with (or before) the binding, since the lock is held until the last one goes. A binding made on a PDF worker thread watches that job's
// abort signal: waiting for the lock ends and engine calls stop once the job is abandoned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/pdf_job_abort.h"
#include "utils/result.h"

namespace papyrel::pdf {

struct PdfiumEngine;  // the engine context of one binding

// A character box in points, PDF user space.
struct PdfiumCharBox {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

// A character's text matrix (a, b, c, d, e, f).
struct PdfiumCharMatrix {
  float a = 1.0f, b = 0.0f, c = 0.0f, d = 1.0f, e = 0.0f, f = 0.0f;
};

class PdfiumTextPage {
 public:
  struct Char {
    std::uint32_t unicode = 0;
    bool hyphen = false;
    double angle = 0.0;  // radians, counter-clockwise, [0, 2π)
    PdfiumCharBox box;
    std::uint32_t font = 0;  // index into the page's font names
    float font_size = 0.0f;
    PdfiumCharMatrix matrix;
    std::uint32_t line = 0;  // the engine's text line the character belongs to
  };

  PdfiumTextPage() = default;
  PdfiumTextPage(std::vector<Char> chars, std::vector<std::string> font_names, float page_width, float page_height);

  int count_chars() const { return static_cast<int>(chars_.size()); }
  // 1 when the character is a hyphen that breaks a word at a line end, 0 otherwise, -1 for a bad index.
  int is_hyphen(int index) const;
  std::uint32_t get_unicode(int index) const;  // 0 for a bad index
  double get_char_angle(int index) const;      // -1 for a bad index
  std::optional<PdfiumCharBox> get_loose_char_box(int index) const;
  // UTF-8 bytes of the font name as the engine reports it (may be empty).
  const std::string& get_font_name(int index) const;
  // Whether that name is well-formed UTF-8 (checked once per font).
  bool font_name_is_valid_utf8(int index) const;
  float get_font_size(int index) const;  // 0 for a bad index
  std::optional<PdfiumCharMatrix> get_matrix(int index) const;
  // The text of the characters whose box centre lies in the rectangle (points, user space), lines
  // separated by line feeds.
  std::string get_bounded_text(float left, float top, float right, float bottom) const;

  // Set on a page whose text the engine gave up on, saying why (after its work limit,
  // pdf/page_work.h, or for a block of memory no page's text needs): the page holds no characters,
  // and its text is the other engine's to give.
  const std::optional<std::string>& given_up() const { return given_up_; }
  void set_given_up(std::string why) { given_up_ = std::move(why); }

 private:
  std::vector<Char> chars_;
  std::vector<std::string> font_names_;  // [0] is the empty name
  std::vector<bool> font_name_valid_;
  float page_width_ = 0.0f;
  float page_height_ = 0.0f;
  std::optional<std::string> given_up_;
};

class PdfiumPage {
 public:
  // `refusals` is the count of the engine's refused allocations before the page was loaded.
  PdfiumPage(std::shared_ptr<PdfiumEngine> engine, void* page, std::uint32_t number, float width, float height,
             std::uint64_t refusals = 0);
  PdfiumPage(PdfiumPage&&) noexcept;
  PdfiumPage& operator=(PdfiumPage&&) noexcept;
  ~PdfiumPage();

  float width() const { return width_; }
  float height() const { return height_; }
  // The error is the engine's description, or page_memory_error when the page's text layer holds
  // more characters than the cap or needs more memory than the job's budget has left (the job's
  // budget then notes the page).
  Result<PdfiumTextPage> load_text_page() const;
  // Draws the page with its annotations (and form fields when `with_forms`) onto an opaque white
  // RGBA bitmap of the given size, scaled so that the page width fills `bitmap_width`.
  Result<std::vector<std::uint8_t>> render_rgba(int bitmap_width, int bitmap_height, bool with_forms) const;

 private:
  std::shared_ptr<PdfiumEngine> engine_;
  void* page_ = nullptr;
  std::uint32_t number_ = 0;  // 1-based
  // Refused allocations before the page was loaded: one refused since, while loading its objects
  // or reading its text, is the page's.
  std::uint64_t refusals_before_ = 0;
  float width_ = 0.0f;
  float height_ = 0.0f;
};

class PdfiumDocument {
 public:
  PdfiumDocument(std::shared_ptr<PdfiumEngine> engine, void* doc);
  PdfiumDocument(PdfiumDocument&&) noexcept;
  PdfiumDocument& operator=(PdfiumDocument&&) noexcept;
  ~PdfiumDocument();

  // The full count, never cut to 16 bits, but never above the document's number of objects.
  std::uint32_t page_count() const;
  // Interactive form present (its fields are drawn when rendering).
  bool has_form() const;
  // 0-based index; the error is the engine's description.
  Result<PdfiumPage> load_page(std::uint32_t index) const;

 private:
  void drop();
  // The page tree made ready for page questions, once (pdf_document.h: prepare_page_tree).
  void prepare_pages() const;

  std::shared_ptr<PdfiumEngine> engine_;
  void* doc_ = nullptr;
  mutable bool pages_checked_ = false;
  mutable bool page_tree_prepared_ = false;  // the engine's page map is built
};

class PdfiumBinding {
 public:
  explicit PdfiumBinding(std::shared_ptr<PdfiumEngine> engine);
  PdfiumBinding(PdfiumBinding&&) noexcept;
  PdfiumBinding& operator=(PdfiumBinding&&) noexcept;
  ~PdfiumBinding();  // shuts the engine context down, then releases the process-wide lock

  // Opens the file and loads the document over it (empty password). The error is the engine's
  // description, without a prefix.
  Result<PdfiumDocument> load_document(const std::string& path) const;

  // True once the job that made this binding was abandoned.
  bool abort_requested() const;
  // The lowest page that the job of this binding found past its memory limits, in either engine.
  std::optional<std::uint32_t> page_over_limit() const;
  // The job's memory error once a page or the whole document is past the limits (in either engine).
  std::optional<std::string> memory_error() const;

 private:
  // The document over the file's first `length` bytes (all of it without one).
  Result<PdfiumDocument> open_document(const std::string& path, std::optional<std::uint64_t> length) const;

  std::shared_ptr<PdfiumEngine> engine_;
};

// Binds the engine: waits for the process-wide lock (giving up with "bind pdfium {}: {}" when the
// caller's job is abandoned meanwhile) and creates the engine context.
Result<PdfiumBinding> bind_pdfium();
// The threads waiting for the process-wide lock now (for tests and diagnostics).
std::size_t engine_lock_waiters();

// Page count of a PDF file, or "pdfium load: {}".
Result<std::uint32_t> pdfium_page_count(const PdfiumBinding& binding, const std::string& path);

// The candidate folders, in order, that hold an entry named like the platform engine library
// (kernel::kPdfiumLibraryName). The engine is built in here; the shell's status line still reports
// a library file found beside the program.
std::vector<std::filesystem::path> find_pdfium_dll(const std::vector<std::filesystem::path>& candidates);

}  // namespace papyrel::pdf
