// Build-time generator of the first-run template files: the sample papers of the template
// libraries as PDFs (written through MuPDF with its built-in Times and Symbol fonts, so the text
// layer reads back exactly) and the figure they and the demo document share, drawn here and
// encoded as PNG.
//
//   make_templates figure OUT.png
//   make_templates paper SOURCE.txt OUT.pdf FIGURE.png
//
// A paper source is plain text in a small markup of our own:
//   title: / author: / subject: / abstract:   one line each (the PDF's Info fields and the heading)
//   # Heading                                  a section heading
//   $$ formula $$                              a displayed, numbered equation (x_{i}, x^{2} allowed)
//   table: caption, then rows "| a | b |"      a table; its first row is the header
//   figure: caption                            the figure PNG, scaled to the text width
//   anything else                              a paragraph (one line each)
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "utils/image.h"

namespace {

// ---- the figure -------------------------------------------------------------------------------

struct Canvas {
  // A white drawing surface with four bytes a pixel, row by row from the top. The fill of 255 also
  // sets alpha to opaque, and drawing changes the three colour bytes but leaves alpha alone.
  int width, height;
  std::vector<std::uint8_t> rgba;
  Canvas(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 255) {}
  // Blends a colour into one pixel with the given coverage (0..1).
  void blend(int x, int y, const int rgb[3], double coverage) {
    // Clipping happens here, so line() may pass pixels outside the canvas. This test must come
    // before the index is computed, because a negative coordinate would turn into a huge offset.
    if (x < 0 || y < 0 || x >= width || y >= height || coverage <= 0) return;
    // line() passes values above 1 for the core of a thick stroke. Without the cap the weighted
    // sum could leave the range 0 to 255 and wrap in the byte.
    coverage = std::min(coverage, 1.0);
    std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::lround(p[k] * (1 - coverage) + rgb[k] * coverage));
  }
  // An anti-aliased line of the given thickness: coverage falls off over the last pixel.
  void line(double x0, double y0, double x1, double y1, double thickness, const int rgb[3]) {
    // The scanned box reaches one thickness beyond the ends, while the stroke reaches thickness /
    // 2 + 0.5. The box is therefore wide enough from a thickness of 1 upwards, and a thinner line
    // would lose part of its soft edge.
    const int minx = static_cast<int>(std::floor(std::min(x0, x1) - thickness));
    const int maxx = static_cast<int>(std::ceil(std::max(x0, x1) + thickness));
    const int miny = static_cast<int>(std::floor(std::min(y0, y1) - thickness));
    const int maxy = static_cast<int>(std::ceil(std::max(y0, y1) + thickness));
    const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    for (int y = miny; y <= maxy; ++y) {
      for (int x = minx; x <= maxx; ++x) {
        // Distances are taken from the pixel's centre. A one-pixel vertical line at x = 70 lies
        // 0.5 from the centres of columns 69 and 70, so each gets half coverage.
        const double px = x + 0.5, py = y + 0.5;
        // The position along the segment of the point nearest to this pixel, as a share of its
        // length. A segment of zero length gives 0, which avoids dividing by zero and draws a dot.
        double t = len2 > 0 ? ((px - x0) * dx + (py - y0) * dy) / len2 : 0;
        // Clamping makes pixels beyond an end measure to the end point, which rounds the caps.
        t = std::clamp(t, 0.0, 1.0);
        const double d = std::hypot(px - (x0 + t * dx), py - (y0 + t * dy));
        // With thickness 4, coverage is full up to 1.5 pixels from the centre line, half at 2 and
        // zero at 2.5.
        blend(x, y, rgb, thickness / 2 + 0.5 - d);
      }
    }
  }
};

// The mixed score s = λw + (1 − λ)c against c, at λ = 0.3, for w = 0, 0.5 and 1.
std::string draw_mixed_score_figure() {
  Canvas c(720, 450);
  const double left = 70, right = 700, top = 20, bottom = 400;
  // Map the unit square to pixels. Canvas rows count downwards, so py subtracts: py(0) = 400,
  // py(1) = 20 and py(0.3) = 286.
  auto px = [&](double v) { return left + v * (right - left); };
  auto py = [&](double v) { return bottom - v * (bottom - top); };
  const int grid[3] = {225, 225, 225}, axis[3] = {40, 40, 40};
  for (int i = 0; i <= 4; ++i) {
    const double v = i / 4.0;
    c.line(px(v), py(0), px(v), py(1), 1, grid);
    c.line(px(0), py(v), px(1), py(v), 1, grid);
    c.line(px(v), py(0), px(v), py(0) + 8, 2, axis);  // ticks below the c axis
    c.line(px(0) - 8, py(v), px(0), py(v), 2, axis);  // ticks left of the s axis
  }
  // Later strokes cover earlier ones, hence the order of grid, axes, then the coloured lines.
  c.line(px(0), py(0), px(1), py(0), 2.5, axis);
  c.line(px(0), py(0), px(0), py(1), 2.5, axis);
  const double lambda = 0.3;
  const int colours[3][3] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44}};
  const double shares[3] = {0.0, 0.5, 1.0};
  for (int k = 0; k < 3; ++k) {
    // The score is linear in c, so its values at c = 0 and c = 1 fix the whole line. For w = 0.5
    // it runs from 0.15 to 0.85, and the three lines stay within 0 to 1, inside the plot.
    const double s0 = lambda * shares[k], s1 = lambda * shares[k] + (1 - lambda);
    c.line(px(0), py(s0), px(1), py(s1), 4, colours[k]);
  }
  auto png = papyrel::utils::encode_png(c.rgba, static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height));
  if (!png) {
    std::fprintf(stderr, "make_templates: %s\n", png.error().c_str());
    std::exit(1);
  }
  return *png;
}

// ---- the paper source -------------------------------------------------------------------------

enum class BlockKind { Heading, Paragraph, Equation, Table, Figure };

// One item of the paper's body, in source order. Only tables fill rows; an equation's text has its
// dollar signs removed already.
struct Block {
  BlockKind kind;
  std::string text;                            // heading, paragraph, equation, caption
  std::vector<std::vector<std::string>> rows;  // table rows, header first
};

// Title and author go both onto the first page and into the PDF's Info fields, the subject only
// into Info and the abstract only onto the page. A field absent from the source stays empty.
struct Paper {
  std::string title, author, subject, abstract;
  std::vector<Block> blocks;
};

std::string trim(const std::string& s) {
  // The carriage return is in the set so that sources with Windows line ends read the same. An
  // all-blank string returns early, since find_first_not_of then has no position to give.
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Matches the key only at the very start of the line and in this exact case. On a mismatch `out`
// is untouched, so read_paper can chain calls with ||; "title:" with nothing after it still
// matches and stores an empty value.
bool take_field(const std::string& line, const char* key, std::string& out) {
  const std::string prefix = std::string(key) + ":";
  if (line.rfind(prefix, 0) != 0) return false;
  out = trim(line.substr(prefix.size()));
  return true;
}

Paper read_paper(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "make_templates: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  Paper paper;
  std::string line;
  // The table that following "|" rows belong to, or null outside a table. It points into
  // paper.blocks, so it must be cleared before anything is appended there, as growth may move the
  // blocks.
  Block* table = nullptr;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      table = nullptr;
      continue;
    }
    std::string value;
    // These fields are recognised on any line, not just at the top, and a later one replaces an
    // earlier one. A body paragraph therefore cannot begin with one of these keys and a colon.
    if (take_field(line, "title", paper.title) || take_field(line, "author", paper.author) ||
        take_field(line, "subject", paper.subject) || take_field(line, "abstract", paper.abstract))
      continue;
    // Outside a table a line starting with a bar falls through and becomes an ordinary paragraph.
    if (table != nullptr && line.front() == '|') {
      std::vector<std::string> cells;
      // The leading bar is skipped so that it does not yield an empty first cell: "| a | b |"
      // gives the cells a and b.
      std::stringstream row(line.substr(1));
      std::string cell;
      while (std::getline(row, cell, '|')) cells.push_back(trim(cell));
      // An empty last cell is dropped, so "| a | |" gives one cell and rows of one table may
      // differ in length. Layout::table allows for that.
      if (!cells.empty() && cells.back().empty()) cells.pop_back();
      table->rows.push_back(std::move(cells));
      continue;
    }
    // Any other line ends the table, and this also drops the pointer before the push_back calls
    // below can invalidate it.
    table = nullptr;
    if (line.rfind("# ", 0) == 0) {
      paper.blocks.push_back({BlockKind::Heading, trim(line.substr(2)), {}});
    } else if (line.rfind("$$", 0) == 0) {
      std::string formula = line.substr(2);
      // The closing dollars are optional. The size test keeps the subtraction from wrapping when a
      // line holds only the opening pair.
      if (formula.size() >= 2 && formula.compare(formula.size() - 2, 2, "$$") == 0) formula.resize(formula.size() - 2);
      paper.blocks.push_back({BlockKind::Equation, trim(formula), {}});
    } else if (take_field(line, "table", value)) {
      paper.blocks.push_back({BlockKind::Table, value, {}});
      table = &paper.blocks.back();
    } else if (take_field(line, "figure", value)) {
      paper.blocks.push_back({BlockKind::Figure, value, {}});
    } else {
      paper.blocks.push_back({BlockKind::Paragraph, line, {}});
    }
  }
  return paper;
}

// ---- fonts and measuring ----------------------------------------------------------------------

std::vector<char32_t> decode_utf8(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. For λ, bytes CE BB, the length is 2, the lead
    // leaves 0x0E, and shifting in 0x3B gives 0x3BB.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The bound on i + k ends a sequence cut off at the end of the string without reading past it.
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Owning references, filled by load_fonts and released by drop_fonts. They start null so that a
// partly failed load can still be released.
struct Fonts {
  fz_font* roman = nullptr;
  fz_font* bold = nullptr;
  fz_font* italic = nullptr;
  fz_font* symbol = nullptr;
};

// The font pointer is borrowed from Fonts, which must outlive the laid-out pages. The character is
// kept beside the glyph number because the PDF's text layer needs it.
struct Glyph {
  fz_font* font;
  int gid;
  char32_t ucs;
  float advance;  // in units of the font size
};

// The glyph of a character in the preferred font, else in the Symbol font, else a question mark.
Glyph glyph_for(fz_context* ctx, const Fonts& fonts, fz_font* preferred, char32_t c) {
  for (fz_font* font : {preferred, fonts.symbol}) {
    int gid = fz_encode_character(ctx, font, static_cast<int>(c));
    // Glyph 0 means that the font lacks the character. A space is accepted regardless, so it keeps
    // the preferred font and never turns into a question mark.
    if (gid > 0 || c == ' ') return {font, gid, c, fz_advance_glyph(ctx, font, gid, 0)};
  }
  // The stored character becomes a question mark as well, so the text layer agrees with what is
  // drawn.
  int gid = fz_encode_character(ctx, preferred, '?');
  return {preferred, gid, U'?', fz_advance_glyph(ctx, preferred, gid, 0)};
}

// Measures through glyph_for, exactly as Layout::text draws, so characters that fall back to
// another font are counted at their real width and centring holds.
float text_width(fz_context* ctx, const Fonts& fonts, fz_font* font, const std::string& text, float size) {
  float w = 0;
  for (char32_t c : decode_utf8(text)) w += glyph_for(ctx, fonts, font, c).advance * size;
  return w;
}

// ---- layout into pages ------------------------------------------------------------------------

struct PlacedGlyph {
  // The position is the glyph's origin on its baseline. Layout coordinates run downwards from the
  // top left corner of the page.
  Glyph glyph;
  float size, x, y;
};
struct Rule {
  float x0, y0, x1, y1, width;
};
struct Picture {
  float x, y, w, h;
};
// Plain drawing data for one page. Collecting it first lets pages be numbered at the end and keeps
// the building of C++ containers out of MuPDF's error frames.
struct PageContent {
  std::vector<PlacedGlyph> glyphs;
  std::vector<Rule> rules;
  std::vector<Picture> pictures;
};

constexpr float kPageWidth = 595, kPageHeight = 842, kMargin = 72;
// 595 - 144 = 451 points.
constexpr float kTextWidth = kPageWidth - 2 * kMargin;

// Places blocks from top to bottom with one cursor, y_. A block asks room_for its height first,
// which may open a page, and then moves the cursor; text() and gap() do no such check themselves.
class Layout {
 public:
  Layout(fz_context* ctx, const Fonts& fonts, int figure_width, int figure_height)
      : ctx_(ctx), fonts_(fonts), figure_width_(figure_width), figure_height_(figure_height) {
    // page() needs at least one page to exist, even for an empty paper.
    new_page();
  }

  std::vector<PageContent> pages;

  void text(const std::string& s, fz_font* font, float size, float x, float baseline) {
    for (char32_t c : decode_utf8(s)) {
      Glyph g = glyph_for(ctx_, fonts_, font, c);
      page().glyphs.push_back({g, size, x, baseline});
      x += g.advance * size;
    }
  }

  // Lines of at most `width` points, broken at spaces.
  std::vector<std::string> wrap(const std::string& s, fz_font* font, float size, float width) {
    std::vector<std::string> lines;
    std::stringstream words(s);
    std::string word, line;
    while (words >> word) {
      const std::string candidate = line.empty() ? word : line + " " + word;
      // The test for an empty line keeps a word wider than the limit whole on a line of its own,
      // without an empty line before it.
      if (!line.empty() && text_width(ctx_, fonts_, font, candidate, size) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  }

  void paragraph(const std::string& s, fz_font* font, float size, float leading, float indent = 0,
                 bool centred = false) {
    // The indent narrows both sides: the abstract's 36 points leave 451 - 72 = 379. Room is asked
    // for line by line, so a long paragraph can continue on the next page, and an empty string
    // places nothing.
    for (const auto& line : wrap(s, font, size, kTextWidth - 2 * indent)) {
      room_for(leading);
      // The cursor moves first because y_ then serves as the baseline of this line.
      y_ += leading;
      float x = kMargin + indent;
      if (centred) x = (kPageWidth - text_width(ctx_, fonts_, font, line, size)) / 2;
      text(line, font, size, x, y_);
    }
  }

  // May carry the cursor past the bottom limit; the next room_for then starts a new page.
  void gap(float points) { y_ += points; }

  void heading(const std::string& s) {
    // A one-line heading uses 8 + 16 + 2 = 26 of these points, and the 24 left hold one body line
    // of 14.
    room_for(50);  // keep a heading with the first lines under it
    gap(8);
    paragraph(s, fonts_.bold, 12.5f, 16);
    gap(2);
  }

  // A centred formula: letters italic, x_{..} and x^{..} lowered or raised, its number at the right.
  void equation(const std::string& formula, int number) {
    struct Segment {
      std::string text;
      float shift;
      float scale;
    };
    // Runs of characters sharing one baseline shift, in points with positive down, and one scale.
    // "x_{i}+1" becomes "x", then "i" lowered by 3 at 0.7 size, then "+1".
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < formula.size();) {
      if ((formula[i] == '_' || formula[i] == '^') && i + 1 < formula.size() && formula[i + 1] == '{') {
        const auto close = formula.find('}', i + 2);
        segments.push_back({formula.substr(i + 2, close - i - 2), formula[i] == '_' ? 3.0f : -4.5f, 0.7f});
        i = close + 1;
        continue;
      }
      // The search starts one past i so that a bare "_" or "^" without a brace is taken as
      // ordinary text and the loop still advances.
      const auto next = formula.find_first_of("_^", i + 1);
      const auto end = next == std::string::npos ? formula.size() : next;
      segments.push_back({formula.substr(i, end - i), 0, 1});
      i = end;
    }
    const float size = 11.5f;
    auto font_of = [&](char32_t c) {
      // std::isalpha is defined only for values that fit an unsigned char, so the range test must
      // come first. Greek letters and digits take the roman font, with glyph_for falling back to
      // Symbol.
      return (c < 128 && std::isalpha(static_cast<int>(c))) ? fonts_.italic : fonts_.roman;
    };
    // This pass must use the same fonts and scales as the drawing loop below, or the formula would
    // sit off centre.
    float width = 0;
    for (const auto& p : segments)
      for (char32_t c : decode_utf8(p.text)) width += glyph_for(ctx_, fonts_, font_of(c), c).advance * size * p.scale;
    room_for(30);
    y_ += 24;
    float x = (kPageWidth - width) / 2;
    for (const auto& p : segments) {
      for (char32_t c : decode_utf8(p.text)) {
        Glyph g = glyph_for(ctx_, fonts_, font_of(c), c);
        page().glyphs.push_back({g, size * p.scale, x, y_ + p.shift});
        x += g.advance * size * p.scale;
      }
    }
    const std::string label = "(" + std::to_string(number) + ")";
    // Subtracting the label's width makes the numbers end at the right margin, whatever their
    // digit count.
    text(label, fonts_.roman, 11, kPageWidth - kMargin - text_width(ctx_, fonts_, fonts_.roman, label, 11), y_);
    gap(10);
  }

  void table(const Block& block, int number) {
    const float size = 10, pad = 14, row_height = 15;
    std::vector<float> widths;
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
      const auto& row = block.rows[r];
      // The column count follows the longest row, and max keeps a shorter row from removing
      // columns already measured.
      widths.resize(std::max(widths.size(), row.size()), 0.0f);
      for (std::size_t k = 0; k < row.size(); ++k)
        widths[k] = std::max(widths[k], text_width(ctx_, fonts_, r == 0 ? fonts_.bold : fonts_.roman, row[k], size) + pad);
    }
    float total = 0;
    for (float w : widths) total += w;
    // Rows do not ask for room themselves, so the space is reserved here to keep them together.
    // Three rows reserve 30 + 60 = 90 points, while a one-line caption and the rows take 6 + 13 +
    // 4 + 45 = 68.
    room_for(30 + row_height * static_cast<float>(block.rows.size() + 1));
    gap(6);
    paragraph("Table " + std::to_string(number) + ": " + block.text, fonts_.roman, size, 13, 20, true);
    gap(4);
    const float x0 = (kPageWidth - total) / 2;
    page().rules.push_back({x0, y_, x0 + total, y_, 0.8f});
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
      y_ += row_height;
      // Each width includes the full padding, so starting half of it in leaves the other half on
      // the right of the widest cell.
      float x = x0 + pad / 2;
      for (std::size_t k = 0; k < block.rows[r].size(); ++k) {
        text(block.rows[r][k], r == 0 ? fonts_.bold : fonts_.roman, size, x, y_ - 4);
        x += widths[k];
      }
      if (r == 0) page().rules.push_back({x0, y_ + 0.5f, x0 + total, y_ + 0.5f, 0.5f});
    }
    page().rules.push_back({x0, y_ + 1, x0 + total, y_ + 1, 0.8f});
    gap(10);
  }

  void figure(const std::string& caption, int number) {
    const float w = std::min(kTextWidth, 380.0f);
    // Keeps the picture's proportions: 720 by 450 pixels at 380 points wide gives a height of
    // 237.5.
    const float h = w * static_cast<float>(figure_height_) / static_cast<float>(figure_width_);
    // The extra 50 covers the gaps and a caption of up to two lines, 8 + 4 + 26 = 38, so picture
    // and caption share a page.
    room_for(h + 50);
    gap(8);
    page().pictures.push_back({(kPageWidth - w) / 2, y_, w, h});
    y_ += h + 4;
    paragraph("Figure " + std::to_string(number) + ": " + caption, fonts_.roman, 10, 13, 20);
    gap(8);
  }

  // Page numbers, once every block is placed.
  void number_pages() {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      current_ = i;
      const std::string label = std::to_string(i + 1);
      text(label, fonts_.roman, 9, (kPageWidth - text_width(ctx_, fonts_, fonts_.roman, label, 9)) / 2,
           kPageHeight - 40);
    }
  }

 private:
  // Fetch this anew after anything that may open a page, since growing the vector can move the
  // pages and leave an old reference dangling.
  PageContent& page() { return pages[current_]; }
  void new_page() {
    pages.emplace_back();
    current_ = pages.size() - 1;
    y_ = kMargin;
  }
  void room_for(float points) {
    if (y_ + points > kPageHeight - kMargin) new_page();
  }

  fz_context* ctx_;
  // Held by reference, so the caller's Fonts must outlive the layout.
  const Fonts& fonts_;
  int figure_width_, figure_height_;
  std::size_t current_ = 0;
  float y_ = kMargin;
};

std::vector<PageContent> lay_out(fz_context* ctx, const Fonts& fonts, const Paper& paper, int figure_width,
                                 int figure_height) {
  Layout l(ctx, fonts, figure_width, figure_height);
  l.gap(20);
  l.paragraph(paper.title, fonts.bold, 18, 23, 20, true);
  l.gap(8);
  l.paragraph(paper.author, fonts.roman, 12, 15, 0, true);
  l.gap(16);
  l.paragraph("Abstract", fonts.bold, 11, 14, 0, true);
  l.gap(2);
  l.paragraph(paper.abstract, fonts.roman, 10, 13, 36);
  l.gap(10);
  // Each kind has its own count, raised before use, so numbering starts at 1 and follows source
  // order.
  int equations = 0, tables = 0, figures = 0;
  for (const auto& block : paper.blocks) {
    switch (block.kind) {
      case BlockKind::Heading: l.heading(block.text); break;
      case BlockKind::Paragraph: l.paragraph(block.text, fonts.roman, 11, 14); l.gap(5); break;
      case BlockKind::Equation: l.equation(block.text, ++equations); break;
      case BlockKind::Table: l.table(block, ++tables); break;
      case BlockKind::Figure: l.figure(block.text, ++figures); break;
    }
  }
  l.number_pages();
  return l.pages;
}

// ---- writing the PDF ----------------------------------------------------------------------------

// Everything below runs inside MuPDF's error handling, which unwinds by long jumps: only plain
// data and MuPDF objects live in these frames.
void emit_page(fz_context* ctx, pdf_document* doc, const PageContent& content, fz_image* figure) {
  const fz_rect mediabox = fz_make_rect(0, 0, kPageWidth, kPageHeight);
  pdf_obj* resources = nullptr;
  fz_buffer* contents = nullptr;
  fz_device* dev = nullptr;
  fz_text* text = nullptr;
  fz_path* path = nullptr;
  fz_stroke_state* stroke = nullptr;
  pdf_obj* page = nullptr;
  // These locals change inside fz_try and are read after a possible long jump. fz_var keeps their
  // current values from being lost in registers.
  fz_var(resources);
  fz_var(contents);
  fz_var(dev);
  fz_var(text);
  fz_var(path);
  fz_var(stroke);
  fz_var(page);
  const float black[3] = {0, 0, 0};
  fz_try(ctx) {
    dev = pdf_page_write(ctx, doc, mediabox, &resources, &contents);
    // MuPDF paints an image into the unit square, so the matrix stretches it to w by h and moves
    // it to x, y. Pictures and rules come first, which leaves the text on top.
    for (const Picture& p : content.pictures)
      fz_fill_image(ctx, dev, figure, fz_make_matrix(p.w, 0, 0, p.h, p.x, p.y), 1, fz_default_color_params);
    for (const Rule& r : content.rules) {
      path = fz_new_path(ctx);
      fz_moveto(ctx, path, r.x0, r.y0);
      fz_lineto(ctx, path, r.x1, r.y1);
      stroke = fz_new_stroke_state(ctx);
      stroke->linewidth = r.width;
      fz_stroke_path(ctx, dev, path, stroke, fz_identity, fz_device_rgb(ctx), black, 1, fz_default_color_params);
      fz_drop_stroke_state(ctx, stroke);
      // Cleared after the drop, as the cleanup block would otherwise release it a second time if a
      // later step fails.
      stroke = nullptr;
      fz_drop_path(ctx, path);
      path = nullptr;
    }
    text = fz_new_text(ctx);
    for (const PlacedGlyph& g : content.glyphs) {
      // The vertical scale is negative because glyph outlines grow upwards while page coordinates
      // grow downwards; without it the letters would be upside down.
      const fz_matrix trm = fz_make_matrix(g.size, 0, 0, -g.size, g.x, g.y);
      fz_show_glyph(ctx, text, g.glyph.font, trm, g.glyph.gid, static_cast<int>(g.glyph.ucs), 0, 0, FZ_BIDI_LTR,
                    FZ_LANG_UNSET);
    }
    fz_fill_text(ctx, dev, text, fz_identity, fz_device_rgb(ctx), black, 1, fz_default_color_params);
    // Closing finishes the content stream, so it has to precede the page object built from that
    // buffer. Dropping the device alone is for the error path.
    fz_close_device(ctx, dev);
    page = pdf_add_page(ctx, doc, mediabox, 0, resources, contents);
    // Index -1 appends, which keeps the pages in layout order.
    pdf_insert_page(ctx, doc, -1, page);
  }
  fz_always(ctx) {
    fz_drop_stroke_state(ctx, stroke);
    fz_drop_path(ctx, path);
    fz_drop_text(ctx, text);
    fz_drop_device(ctx, dev);
    // The document holds its own references by now, so these drops release only the local ones.
    // MuPDF's drop functions accept null, which covers a failure at any earlier step.
    pdf_drop_obj(ctx, page);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
  }
  // Passes the error on to write_paper, which owns the document and reports the message.
  fz_catch(ctx) { fz_rethrow(ctx); }
}

int write_paper(fz_context* ctx, const Paper& paper, const std::vector<PageContent>& pages,
                const std::string& figure_png, const char* out_path) {
  pdf_document* doc = nullptr;
  fz_buffer* png = nullptr;
  fz_image* figure = nullptr;
  fz_var(doc);
  fz_var(png);
  fz_var(figure);
  // Assigned only in the catch block, after the jump, so it needs no fz_var.
  int status = 0;
  fz_try(ctx) {
    png = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(figure_png.data()),
                                         figure_png.size());
    // One image object serves every page, and it is made even when the paper shows no figure.
    figure = fz_new_image_from_buffer(ctx, png);
    doc = pdf_create_document(ctx);
    for (const PageContent& page : pages) emit_page(ctx, doc, page, figure);
    pdf_obj* info = pdf_dict_put_dict(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info), 5);
    pdf_dict_put_text_string(ctx, info, PDF_NAME(Title), paper.title.c_str());
    pdf_dict_put_text_string(ctx, info, PDF_NAME(Author), paper.author.c_str());
    pdf_dict_put_text_string(ctx, info, PDF_NAME(Subject), paper.subject.c_str());
    pdf_dict_put_text_string(ctx, info, PDF_NAME(Creator), "Papyrel template generator");
    pdf_write_options options = pdf_default_write_options;
    // Compresses streams, and the garbage option leaves out objects that nothing refers to.
    options.do_compress = 1;
    options.do_garbage = 1;
    pdf_save_document(ctx, doc, out_path, &options);
  }
  fz_always(ctx) {
    pdf_drop_document(ctx, doc);
    fz_drop_image(ctx, figure);
    fz_drop_buffer(ctx, png);
  }
  fz_catch(ctx) {
    // MuPDF errors stop here and become the program's exit status.
    std::fprintf(stderr, "make_templates: %s: %s\n", out_path, fz_caught_message(ctx));
    status = 1;
  }
  return status;
}

int load_fonts(fz_context* ctx, Fonts& fonts) {
  int status = 0;
  fz_try(ctx) {
    // The fields live in the caller's object, so fonts opened before a failure can still be
    // reached and dropped there.
    fonts.roman = fz_new_base14_font(ctx, "Times-Roman");
    fonts.bold = fz_new_base14_font(ctx, "Times-Bold");
    fonts.italic = fz_new_base14_font(ctx, "Times-Italic");
    fonts.symbol = fz_new_base14_font(ctx, "Symbol");
  }
  fz_catch(ctx) {
    std::fprintf(stderr, "make_templates: fonts: %s\n", fz_caught_message(ctx));
    status = 1;
  }
  return status;
}

void drop_fonts(fz_context* ctx, Fonts& fonts) {
  for (fz_font* f : {fonts.roman, fonts.bold, fonts.italic, fonts.symbol}) fz_drop_font(ctx, f);
}

std::string read_bytes(const std::string& path) {
  // Binary mode keeps the PNG bytes free of line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_templates: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "make_templates: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "figure" && argc == 3) {
    write_bytes(argv[2], draw_mixed_score_figure());
    return 0;
  }
  if (mode != "paper" || argc != 5) {
    std::fprintf(stderr, "usage: make_templates figure OUT.png | make_templates paper SOURCE.txt OUT.pdf FIGURE.png\n");
    return 2;
  }
  // Both inputs are read before the MuPDF context exists, because these helpers exit on failure
  // and would leave it unreleased.
  const Paper paper = read_paper(argv[2]);
  const std::string figure_png = read_bytes(argv[4]);
  // Decoded just for its pixel size, which the layout needs for the proportions; the PDF receives
  // the original PNG bytes.
  auto decoded = papyrel::utils::decode_image(figure_png);
  if (!decoded) {
    std::fprintf(stderr, "make_templates: %s: %s\n", argv[4], decoded.error().c_str());
    return 1;
  }

  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) return 1;
  Fonts fonts;
  int status = load_fonts(ctx, fonts);
  if (status == 0) {
    const auto pages = lay_out(ctx, fonts, paper, static_cast<int>(decoded->width), static_cast<int>(decoded->height));
    status = write_paper(ctx, paper, pages, figure_png, argv[3]);
  }
  // Runs after a failed load too. Fonts must go before the context, since dropping them needs it.
  drop_fonts(ctx, fonts);
  fz_drop_context(ctx);
  return status;
}
