#include "pdf/plain_page_text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include <Error.h>
#include <GfxFont.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <goo/GooString.h>
#include <goo/gfile.h>
#include <TextOutputDev.h>
#include <unicode/uchar.h>

#include "pdf/glyph_names.h"
#include "pdf/page_work.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// The engine reports why it rejected a file only through a process-wide message hook; each thread
// keeps the last message it produced, so concurrent extractions do not see each other's messages.
thread_local std::string t_last_engine_message;

void remember_engine_message(ErrorCategory, Goffset pos, const char* msg) {
  std::ostringstream out;
  if (pos >= 0) {
    out << "error (" << pos << "): ";
  } else {
    out << "error: ";
  }
  out << (msg != nullptr ? msg : "");
  t_last_engine_message = out.str();
}

void initialise_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    globalParams->setTextEncoding("UTF-8");
    setErrorCallback(remember_engine_message);
  });
}

void append_char(std::string& out, Unicode c) {
  // Text the rest of the program reads is valid UTF-8: what is no Unicode scalar value is unmapped.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  utils::append_utf8(out, static_cast<char32_t>(c));
}

void append_to_string(void* stream, const char* text, int length) {
  static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(length));
}

bool is_right_to_left(Unicode c) {
  if (c < 0x0590 || c > 0x10FFFF) return false;
  const UCharDirection direction = u_charDirection(static_cast<UChar32>(c));
  return direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC;
}

bool has_right_to_left(const TextPage& page) {
  for (const TextFlow* flow = page.getFlows(); flow != nullptr; flow = flow->getNext())
    for (const TextBlock* block = flow->getBlocks(); block != nullptr; block = block->getNext())
      for (const TextLine* line = block->getLines(); line != nullptr; line = line->getNext())
        for (const TextWord* word = line->getWords(); word != nullptr; word = word->getNext())
          for (int k = 0; k < word->getLength(); ++k)
            if (is_right_to_left(*word->getChar(k))) return true;
  return false;
}

// Reads of a page that has cost its work limit end every so many bytes: often enough that no
// decoder reads far past the limit, seldom enough that reading costs nothing more.
constexpr unsigned kReadsBetweenLooks = 4096;

// The file as the engine reads it, each object a stream over a stretch of it. Once the page read on
// the calling thread has cost its work limit, every read ends as the file's end would: the decoders
// fed from it (Flate, LZW, RunLength, ASCII85, ASCIIHex, CCITT fax, DCT, JBIG2, JPEG 2000) run dry
// and the page's run ends soon after, instead of decoding on with nobody waiting for it.
class WatchedFileStream final : public FileStream {
 public:
  WatchedFileStream(GooFile* file, Goffset start, bool limited, Goffset length, Object&& dict)
      : FileStream(file, start, limited, length, std::move(dict)), file_(file), limited_(limited) {}

  BaseStream* copy() override { return new WatchedFileStream(file_, getStart(), limited_, length, dict.copy()); }
  Stream* makeSubStream(Goffset start, bool limited, Goffset length, Object&& dict) override {
    return new WatchedFileStream(file_, start, limited, length, std::move(dict));
  }
  int getChar() override { return stopped() ? EOF : FileStream::getChar(); }
  int lookChar() override { return stopped() ? EOF : FileStream::lookChar(); }
  int getUnfilteredChar() override { return getChar(); }
  bool hasGetChars() override { return true; }
  int getChars(int count, unsigned char* buffer) override {
    int got = 0;
    for (int c; got < count && (c = getChar()) != EOF;) buffer[got++] = static_cast<unsigned char>(c);
    return got;
  }

 private:
  bool stopped() {
    if (++reads_ >= kReadsBetweenLooks) {
      reads_ = 0;
      stopped_ = page_work_stopped_on_this_thread();
    }
    return stopped_;
  }

  GooFile* file_;
  bool limited_;
  unsigned reads_ = kReadsBetweenLooks;
  bool stopped_ = false;
};

// The engine's operators stop as well once the page has cost its limit.
bool page_run_stopped(void*) { return page_work_stopped_on_this_thread(); }

// The engine's text device, whose layout is the page's text.
// - Glyphs that have no usable mapping are read by their names as the native engine reads them.
//   Only a font of single-byte codes names its glyphs in its encoding. TeX's stroke for Ł and ł is
//   drawn right before its L or l, which the engine's layout would set apart from it: the stroke is
//   held back, and the letter drawn next in the same font takes it; a stroke that no L or l follows
//   is no text.
// - An inline image's data has to be read through for the content after it to be parsed; it is
//   read a few kilobytes at a time, stopping once the page has cost its limit, where the engine
//   would decode all of it (its decoders may turn a few bytes into gigabytes of samples).
class PageTextDevice final : public TextOutputDev {
 public:
  PageTextDevice() : TextOutputDev(nullptr, false, 0, false, false) {}

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode code, int bytes, const Unicode* u, int length) override {
    const GfxFont* font = state->getFont().get();
    const GfxFont* stroke_font = std::exchange(stroke_font_, nullptr);
    Unicode read = 0;
    const int mapped = length == 0 ? 0 : length == 1 ? static_cast<int>(u[0]) : -1;
    if (is_unusable_mapping(mapped) && font != nullptr && !font->isCIDFont() && code < 256) {
      const char* name = static_cast<const Gfx8BitFont*>(font)->getCharName(static_cast<int>(code));
      read = static_cast<Unicode>(character_for_unmapped_glyph(mapped, name));
    }
    if (read == kStrokeOverlayMark) {
      stroke_font_ = font;
      return;
    }
    if (read == 0 && length == 1) read = u[0];
    if (stroke_font != nullptr && stroke_font == font && (read == 'L' || read == 'l'))
      read = read == 'L' ? 0x0141 : 0x0142;
    if (read != 0) {
      TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, &read, 1);
      return;
    }
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, u, length);
  }

  void drawImageMask(GfxState*, Object*, Stream* str, int width, int height, bool, bool, bool inline_image) override {
    if (inline_image) skip(str, std::int64_t{height} * ((std::int64_t{width} + 7) / 8));
  }
  void drawImage(GfxState*, Object*, Stream* str, int width, int height, GfxImageColorMap* colors, bool, const int*,
                 bool inline_image) override {
    if (inline_image)
      skip(str, std::int64_t{height} * ((std::int64_t{width} * colors->getNumPixelComps() * colors->getBits() + 7) / 8));
  }

 private:
  static void skip(Stream* str, std::int64_t bytes) {
    str->reset();
    for (std::int64_t k = 0; k < bytes; ++k) {
      if (k % kReadsBetweenLooks == 0 && page_work_stopped_on_this_thread()) break;
      if (str->getChar() == EOF) break;
    }
    str->close();
  }

  const GfxFont* stroke_font_ = nullptr;  // the font of a stroke waiting for its letter
};

}  // namespace

struct PlainTextDocument::Engine {
  std::unique_ptr<GooFile> file;  // read by the document's streams: dropped after it
  std::unique_ptr<PDFDoc> doc;
};

PlainTextDocument::PlainTextDocument(std::unique_ptr<Engine> engine, bool locked)
    : engine_(std::move(engine)), locked_(locked) {}

PlainTextDocument::~PlainTextDocument() = default;

std::unique_ptr<PlainTextDocument> PlainTextDocument::open(const std::string& path, std::string& error) {
  initialise_engine();
  t_last_engine_message.clear();
  auto engine = std::make_unique<Engine>();
  engine->file = GooFile::open(path);
  if (!engine->file) {
    error = std::string("cannot open the file: ") + std::strerror(errno);
    return nullptr;
  }
  auto* stream = new WatchedFileStream(engine->file.get(), 0, false, engine->file->size(), Object(objNull));
  engine->doc = std::make_unique<PDFDoc>(stream);
  bool locked = false;
  if (!engine->doc->isOk()) {
    if (engine->doc->getErrorCode() != errEncrypted) {
      error = t_last_engine_message.empty() ? std::string("the document could not be parsed") : t_last_engine_message;
      t_last_engine_message.clear();
      return nullptr;
    }
    locked = true;
  }
  t_last_engine_message.clear();
  return std::unique_ptr<PlainTextDocument>(new PlainTextDocument(std::move(engine), locked));
}

int PlainTextDocument::page_count() const { return locked_ ? 0 : engine_->doc->getNumPages(); }

std::string PlainTextDocument::page_text(int index) const {
  std::string out;
  if (locked_ || index < 0 || index >= page_count()) return out;
  PageTextDevice device;
  if (!device.isOk()) return out;
  engine_->doc->displayPage(&device, index + 1, 72, 72, 0, false, true, false, page_run_stopped);
  TextPage* page = device.takeText();
  if (page == nullptr) return out;
  if (has_right_to_left(*page)) {
    // Lines in a right-to-left script are put in display order by the engine's own output, which
    // this layout does not repeat; such pages keep that output, hyphens joined as it joins them.
    page->dump(&out, append_to_string, false, eolUnix, false);
  } else {
    for (const TextFlow* flow = page->getFlows(); flow != nullptr; flow = flow->getNext()) {
      for (const TextBlock* block = flow->getBlocks(); block != nullptr; block = block->getNext())
        for (const TextLine* line = block->getLines(); line != nullptr; line = line->getNext()) {
          for (const TextWord* word = line->getWords(); word != nullptr; word = word->getNext()) {
            for (int k = 0; k < word->getLength(); ++k) append_char(out, *word->getChar(k));
            if (word->hasSpaceAfter()) out.push_back(' ');
          }
          out.push_back('\n');
        }
      out.push_back('\n');
    }
  }
  page->decRefCnt();
  // The engine ends pages with a form feed; it is layout, not text.
  while (!out.empty() && out.back() == '\f') out.pop_back();
  return out;
}

}  // namespace papyrel::pdf
