#include "pdf/plain_page_text.h"

#include <mutex>
#include <sstream>

#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <goo/GooString.h>
#include <TextOutputDev.h>
#include <unicode/uchar.h>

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

}  // namespace

struct PlainTextDocument::Engine {
  std::unique_ptr<PDFDoc> doc;
};

PlainTextDocument::PlainTextDocument(std::unique_ptr<Engine> engine, bool locked)
    : engine_(std::move(engine)), locked_(locked) {}

PlainTextDocument::~PlainTextDocument() = default;

std::unique_ptr<PlainTextDocument> PlainTextDocument::open(const std::string& path, std::string& error) {
  initialise_engine();
  t_last_engine_message.clear();
  auto engine = std::make_unique<Engine>();
  engine->doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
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
  TextOutputDev device(nullptr, false, 0, false, false);
  if (!device.isOk()) return out;
  engine_->doc->displayPage(&device, index + 1, 72, 72, 0, false, true, false);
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
