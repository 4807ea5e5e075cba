// The second engine's document (Poppler's object model, reading the file in pieces) and the text
// of one page as that engine lays it out: its flows, blocks and lines in reading order, a line feed
// at each line's end and an empty line after each flow. A line that ends in a hyphen is left as it
// stands: the engine's own text output would join it to the next line and drop the hyphen ("pre-"
// and "and" read "preand"), before the one decision about such hyphens (line_end_hyphens.h) could
// see them.
#pragma once

#include <memory>
#include <string>

namespace papyrel::pdf {

class PlainTextDocument {
 public:
  // The document of the file at `path`, or nothing with `error` set to the engine's message. A
  // document that needs a password opens locked.
  static std::unique_ptr<PlainTextDocument> open(const std::string& path, std::string& error);
  ~PlainTextDocument();
  PlainTextDocument(const PlainTextDocument&) = delete;
  PlainTextDocument& operator=(const PlainTextDocument&) = delete;

  bool is_locked() const { return locked_; }
  int page_count() const;
  // The page's text (0-based index), UTF-8; empty for a page that cannot be read.
  std::string page_text(int index) const;

 private:
  struct Engine;
  explicit PlainTextDocument(std::unique_ptr<Engine> engine, bool locked);
  std::unique_ptr<Engine> engine_;
  bool locked_ = false;
};

}  // namespace papyrel::pdf
