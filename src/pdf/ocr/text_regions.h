// Where the text lines of a page image are and in which order to read them, without a layout
// model. The page is cut into columns first: a vertical band of white that runs most of the height
// of a block of text, with text on both sides, splits the block; a block without such a band is cut
// at its horizontal gaps wider than the gaps between its lines, and each piece is looked at again. Each column (a leaf of the cuts) is
// then segmented into lines on its own, so that the lines of two columns, whose pitches drift apart
// at headings, equations and figures, never merge into one band. Lines are read leaf by leaf, top to
// bottom within a leaf.
//
// Inside a leaf a band of ink rows that is much taller than a text line is split at its thinnest
// row when that row is nearly white: small type set with tight leading otherwise comes out as two
// lines in one box, which the recogniser cannot read.
//
// All sizes are pixels of the image as the caller rendered it; the thresholds scale with the text
// height measured on the image itself, so a page reads the same at any resolution.
#pragma once

#include <cstdint>
#include <vector>

#include "pdf/ocr/ocr_recognizer.h"

namespace papyrel::pdf {

// One flag per pixel: dark (grey below 205) or not. Rows from the top.
struct InkMap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> dark;
  bool at(std::uint32_t x, std::uint32_t y) const { return dark[static_cast<std::size_t>(y) * width + x] != 0; }
};

InkMap make_ink_map(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// The size of the text on an image, from the row bands found in narrow vertical strips (where the
// lines of neighbouring columns cannot merge): the median band height (the ink height of one line)
// and the median white gap between bands of a strip no more than three line heights apart; 0 when
// the image holds no band (or no such gap).
struct TextScale {
  std::uint32_t line_height = 0;
  std::uint32_t line_gap = 0;
};
TextScale measure_text_scale(const InkMap& ink);

// Clears the dark flags of solid areas (every pixel of a square 1.5 line heights wide dark, with a
// cell of edge around it): pictures, page tabs and dark boxes, whose rows would otherwise join the
// bands of the text lines beside them. The recogniser still reads the image as it is.
void erase_solid_regions(InkMap& ink, std::uint32_t line_height);

// Clears straight runs of dark pixels, across or down, at least three line heights long, with the
// pixels beside them: rules under headers, above footnotes and between columns, table lines,
// fraction bars and underlines, which would otherwise join the lines they touch.
void erase_rules(InkMap& ink, std::uint32_t line_height);

// Blocks of text in reading order, as boxes with exclusive right and bottom edges: columns left to
// right, full-width pieces above and below them in their places. An image without ink gives none.
std::vector<LineBox> find_text_columns(const InkMap& ink, const TextScale& scale);

// The line boxes of one block, sorted by top edge, then left edge: the band and run rules of
// segment_text_lines applied inside the block, with over-tall bands split at a nearly white row.
std::vector<LineBox> segment_block_lines(const InkMap& ink, const LineBox& block, std::uint32_t line_height);

// Columns first, then the lines of each column: the boxes of a page or region image in reading
// order. An image narrower or lower than 32 pixels gives none.
std::vector<LineBox> segment_lines_in_reading_order(const std::uint8_t* rgba, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace papyrel::pdf
