// Tiny PDFs for tests, written with MuPDF's PDF writer: text runs at given positions in the
// standard fonts (visible or invisible) or in TrueType fonts the file does not hold, with or without
// a width table, whole-page pictures and pictures in boxes, page sizes and rotation, Info strings
// given as raw bytes, optional encryption, and byte-level damage. Text is encoded for the standard fonts (WinAnsi, plus the ligature glyphs
// ﬁ ﬂ ﬃ), so the text layer maps back to the same Unicode characters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::testing {

// A width table for a TrueType font the file does not hold: codes `first_char` to `last_char`,
// every one `width` thousandths of the type size wide (past code 255 the table runs beyond what a
// single-byte code can name).
struct PdfWidthTable {
  int first_char = 32;
  int last_char = 255;
  int width = 500;
};

// One run of text. Positions in points, PDF user space (origin bottom-left, y upward); the
// baseline starts at (x, y).
struct PdfText {
  double x = 72.0;
  double y = 720.0;
  std::string text;  // UTF-8; characters the standard fonts cannot show become "?"
  std::string font = "Helvetica";  // a standard font: Helvetica, Helvetica-Bold, Times-Roman, Times-Bold, Courier
  double size = 11.0;
  double angle_degrees = 0.0;  // counter-clockwise rotation of the baseline
  bool invisible = false;      // in the text layer but not drawn (text render mode 3)
  // `font` names a TrueType font the file does not hold (any name, "Arial"), WinAnsi-encoded, with
  // the width table `widths` or without one.
  bool truetype = false;
  std::optional<PdfWidthTable> widths;
};

// An 8-bit RGB picture drawn over the whole page (a scan without a text layer), or, as one of a
// page's figures, into its box.
struct PdfPageImage {
  std::vector<unsigned char> rgb;  // rows top to bottom, 3 bytes per pixel
  int width = 0;
  int height = 0;
  // A figure's box in points, PDF user space: left, bottom, width, height.
  double box_x = 0.0, box_y = 0.0, box_width = 0.0, box_height = 0.0;
};

struct PdfPageSpec {
  double width = 595.0;  // A4 by default
  double height = 842.0;
  int rotate = 0;  // the page's /Rotate
  std::vector<PdfText> texts;
  std::optional<PdfPageImage> image;  // drawn first, under any text
  std::vector<PdfPageImage> figures;  // drawn next, each into its box
};

struct PdfEncryption {
  std::string user_password;  // empty: anyone can open the file
  std::string owner_password = "owner";
};

struct PdfSpec {
  std::vector<PdfPageSpec> pages;
  // Info strings as the raw bytes of the PDF string object (see utf16be_with_bom, pdfdoc_bytes).
  std::optional<std::string> info_title;
  std::optional<std::string> info_author;
  std::optional<std::string> info_subject;
  std::optional<PdfEncryption> encryption;
};

// The PDF file's bytes. Throws std::runtime_error when the writer fails.
std::string make_pdf_bytes(const PdfSpec& spec);
std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& spec);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Info string encodings.
std::string utf16be_with_bom(std::string_view utf8);
std::string pdfdoc_bytes(std::string_view utf8);  // Latin-1 range only

// Lines of running text starting at (x, top), one baseline every `leading` points.
std::vector<PdfText> text_lines(const std::vector<std::string>& lines, double x, double top, double leading = 14.0,
                                double size = 11.0, const std::string& font = "Times-Roman");

// Deterministic English-like sentences (about 70 characters each) for filling pages.
std::vector<std::string> sample_lines(std::size_t count, std::size_t seed = 0);

// Ready-made documents.
PdfSpec single_page_pdf(const std::vector<std::string>& lines);   // one column of text on A4
PdfSpec two_column_pdf();            // a full-width title, then a left and a right column of text
PdfSpec hyphenated_break_pdf();      // "...the exam-" / "ple shows..." across two lines
PdfSpec ligature_pdf();              // words set with the ﬁ and ﬂ ligature glyphs
PdfSpec rotated_page_pdf();          // a /Rotate 90 page whose text reads upright when displayed

// "%%EOF" followed by bytes that are not a line end.
std::string with_junk_after_eof(std::string pdf, std::string_view junk = "\nJUNK-AFTER-EOF garbage bytes 0123456789\n");
// The file cut in the middle of its objects, cross-reference table and trailer lost.
std::string truncated_pdf(std::string_view pdf);
// Bytes that are no PDF at all.
std::string not_a_pdf();
// A hostile file that takes very long to read: forms nested `depth` deep, each drawing the next
// `fanout` times, the innermost one character (fanout^(depth-1) characters on one page; depth 7
// takes the engines many seconds). Written by hand, without a cross-reference table.
std::string nested_forms_pdf(int depth, int fanout = 10);

// One page of text in a page tree whose root claims `count` pages (written as given), with
// `extra_kids` (references such as "2 0 R") after the one real page in its kids.
std::string claimed_pages_pdf(const std::string& count, const std::string& extra_kids = "");

// A text bomb: a PDF of `pages` pages whose page `bomb_page` (1-based) has a Flate content stream
// that inflates to about `content_bytes` of `Tj` operators (each showing `string_chars`
// characters of a sentence repeated), compressed a megabyte at a time so the inflated stream is never
// held. With `one_text_object` all of them sit in one BT ... ET (the native engine gathers a whole
// text object before passing it on); else each in a text object of its own. Every other page
// shows one line of ordinary text.
std::string text_bomb_pdf(std::size_t content_bytes, bool one_text_object = true, int pages = 1, int bomb_page = 1,
                          std::size_t string_chars = 49);

// A page bomb: `pages` pages that all draw one shared, compressed content stream showing about
// `chars_per_page` characters (under the per-page cap), so the file stays small while the document
// as a whole holds pages × chars_per_page characters.
std::string page_bomb_pdf(int pages, std::size_t chars_per_page = 420000);

}  // namespace papyrel::testing
