// Tiny PDFs that ask the engines for far more than they are: each kind a few kilobytes that claims
// or spells out work or memory without bound. Sizes are parameters, so tests can show each fault
// with a small variant. Every page also shows one line of text, so a reader that survives the
// hostile part has something to read.
#pragma once

#include <cstdint>
#include <string>

namespace papyrel::testing {

// A JPEG 2000 image whose codestream header claims `side` × `side` grey pixels, drawn over the page
// (an 848-byte file claims 60000 × 60000).
std::string jpx_header_bomb_pdf(std::uint32_t side);
// A JPEG image whose frame header claims `side` × `side` grey pixels (the dictionary says the same).
std::string jpeg_header_bomb_pdf(std::uint32_t side);
// A Flate image of `side` × `side` grey zero bytes (16384² compresses to under 1 MB).
std::string flate_zero_image_pdf(std::uint32_t side);
// One path of `segments` line segments, stroked.
std::string long_path_pdf(std::uint64_t segments);
// `shows` text-showing operators that show nothing, in one text object.
std::string empty_shows_pdf(std::uint64_t shows);
// `depth` graphics states saved one inside the other (q … q, then Q … Q) around the line.
std::string nested_saves_pdf(std::uint64_t depth);
// A rectangle filled in an ICC-based colour space whose profile inflates to `profile_bytes` zeros.
std::string icc_profile_bomb_pdf(std::uint64_t profile_bytes);
// A coons-patch mesh shading of `patches` patches, painted with sh.
std::string mesh_shading_pdf(std::uint64_t patches);
// A Type3 font whose one glyph is a coloured glyph program (d0) of `operators` filled rectangles,
// shown `shows` times in one string: every show runs the whole program.
std::string type3_glyph_bomb_pdf(std::uint64_t operators, std::uint64_t shows);
// `pages` pages, each with a line "Page {n} of the list.", all in one /Kids array of the root
// (`balanced`: in a tree of nodes of at most 32 kids instead).
std::string page_list_pdf(std::uint32_t pages, bool balanced = false);
// `pages` pages in a tree of nodes of at most 32 kids, each page showing one letter (a to z in turn)
// from one font and sharing one resource dictionary, as a long, valid document would.
std::string one_letter_pages_pdf(std::uint32_t pages);

// One page with `count` square annotations without appearances (an engine makes one for each).
std::string many_annotations_pdf(std::uint64_t count);
// One page whose resources name `count` fonts (each its own dictionary of a standard font), each
// used to show one letter.
std::string many_fonts_pdf(std::uint64_t count);
// One page whose dictionary holds, under a key no reader needs, an array nested `depth` deep.
std::string deep_array_page_pdf(std::uint64_t depth);
// One page below `levels` page-tree nodes, each the only kid of the one above.
std::string deep_page_tree_pdf(std::uint32_t levels);
// Page trees that hold no page: a node that is its own kid, and kids that are no dictionaries (a
// number, an object the file does not have).
enum class BrokenPageTree { cycle, damaged_kids };
std::string broken_page_tree_pdf(BrokenPageTree kind);

// The stream filters a content stream can be written in.
enum class StreamFilter { flate, lzw, run_length, ascii_hex, ascii85 };
// `bytes` encoded in `filter` (LZW with the early code-width change, as PDF writes it).
std::string encode_stream(StreamFilter filter, const std::string& bytes);
// The filter's name in a stream dictionary ("FlateDecode", "LZWDecode", ...).
const char* filter_name(StreamFilter filter);
// `count` copies of `byte` encoded in `filter`, without holding them (LZW and RunLength are worked
// out from the run; Flate is fed a megabyte at a time).
std::string encode_run(StreamFilter filter, char byte, std::uint64_t count);
// Three pages, each showing "Page {n} of three."; page 2 first draws a content stream, in `filter`,
// of `blank_bytes` blanks: no operator comes for an engine to look up between them. ASCII85 and
// ASCIIHex data, which grow what they encode, sit under Flate.
std::string filter_bomb_pdf(StreamFilter filter, std::uint64_t blank_bytes);
// The same three pages; page 2 first draws an inline image of `side` × `side` grey pixels whose data
// is a few kilobytes: a JPEG of one zero scan, or CCITT fax rows of white.
enum class InlineImageBomb { dct, ccitt };
std::string inline_image_bomb_pdf(InlineImageBomb kind, std::uint32_t side);

// The JPEG 2000 codestream (SOC, SIZ, COD, QCD, one empty tile, EOC) of a `side` × `side` grey
// image, with its header at `offset` inside a JP2 signature box when `in_box`.
std::string jpx_codestream(std::uint32_t side, bool in_box = false);
// A JPEG of `side` × `side` grey pixels: its header, Huffman tables and one scan of zero bytes.
std::string jpeg_zero_scan(std::uint32_t side);
// A JPEG's first segments up to and including the frame header (SOF0, or SOF2 when progressive).
std::string jpeg_header(std::uint32_t width, std::uint32_t height, int components, bool progressive = false);
// An embedded JBIG2 stream: one page information segment of `width` × `height`.
std::string jbig2_page_info(std::uint32_t width, std::uint32_t height);

}  // namespace papyrel::testing
