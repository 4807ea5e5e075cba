/*
 * Builds small PDFs, and the encoded streams inside them, whose decoded size or drawing work grows
 * with the parameters. A builder typically encodes its payload, adds it to a RawPdf to get an
 * object number, and passes that number through ref() into the page that uses it. Objects that
 * must name each other, such as page-tree nodes, are reserved first and set once the other numbers
 * are known. Most one-page builders finish in a shared page helper, while the filter and
 * inline-image builders share a three-page frame.
 */
#include "support/hostile_pdfs.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

#include "support/deflate.h"
#include "support/raw_pdf.h"

namespace papyrel::testing {

namespace {

constexpr const char* kTextLine = "BT /F1 12 Tf 72 720 Td (A hostile page with one line of text.) Tj ET\n";

// Writes the low `bytes` bytes, highest first: 41 in two bytes gives 00 29. Higher bits are
// dropped without an error, so a two-byte JPEG dimension holds at most 65535, and 65536 would be
// written as 0.
void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One page drawing image `image` (an XObject stream's dictionary entries and bytes) over the page,
// then the line of text.
std::string page_with_image(const std::string& entries, const std::string& bytes) {
  RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  const int image = pdf.add_stream("/Type/XObject/Subtype/Image" + entries, bytes);
  // An image fills the unit square of the current matrix, so 612 0 0 792 stretches it over the
  // whole MediaBox whatever pixel size it claims.
  pdf.add_page(fmt::format("/MediaBox[0 0 612 792]/Resources<</XObject<</Im1 {}>>/Font<</F1 {}>>>>", ref(image),
                           ref(font)),
               std::string("q 612 0 0 792 0 0 cm /Im1 Do Q\n") + kTextLine);
  return pdf.bytes();
}

std::string page_with_content(const std::string& content) {
  RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  const int contents = pdf.add_stream("/Filter/FlateDecode", deflate_bytes(content, 9));
  // The tree is linked both ways: the page names kPages as its parent, and kPages is then set with
  // the page as its only kid.
  const int page = pdf.add(fmt::format("<</Type/Page/Parent {}/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}>>>>"
                                       "/Contents {}>>",
                                       ref(RawPdf::kPages), ref(font), ref(contents)));
  pdf.set(RawPdf::kPages, fmt::format("<</Type/Pages/Kids[{}]/Count 1>>", ref(page)));
  return pdf.bytes();
}

// One page showing the line after `content`, with `resources` (entries of its resource dictionary
// besides the Helvetica font F1 and `fonts`, entries of its font dictionary).
// `entries` are further entries of the page dictionary.
std::string page_with(RawPdf& pdf, const std::string& content, const std::string& resources,
                      const std::string& fonts = "", const std::string& entries = "") {
  // The string parameters are pasted in unchecked, so they must be well-formed name and value
  // pairs. Objects they refer to have to be in `pdf` already, because their numbers are part of
  // the text.
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  pdf.add_page(
      fmt::format("/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}{}>>{}>>{}", ref(font), fonts, resources, entries),
      content + kTextLine);
  return pdf.bytes();
}

// Appends the low `width` bits of `code`, highest first, and writes out whole bytes. Between calls
// fewer than 8 bits stay in `buffer`, so with 12-bit codes at most 19 bits are in use. `code` must
// fit in `width`, or its upper bits would corrupt those already waiting. Example: 256 in 9 bits
// writes 0x80 and leaves one zero bit.
void put_bits(std::string& out, std::uint32_t& buffer, int& held, std::uint32_t code, int width) {
  buffer = (buffer << width) | code;
  held += width;
  while (held >= 8) {
    out.push_back(static_cast<char>((buffer >> (held - 8)) & 0xFF));
    held -= 8;
  }
  buffer &= (1u << held) - 1;
}

// LZW as PDF writes it: codes of 9 to 12 bits, most significant bit first, 256 clears the table and
// 257 ends the data; the code width grows one code early. The table is cleared before it is full.
std::string lzw_encode(const std::string& bytes) {
  constexpr std::uint32_t kClear = 256, kEnd = 257, kFirst = 258, kLast = 4093;
  // Zero can mean "none" because codes given to sequences start at 258. With 16-bit entries the
  // table takes 2 MB.
  std::vector<std::uint16_t> table(std::size_t{4096} * 256, 0);  // (code, next byte) -> code, 0 for none
  std::string out;
  std::uint32_t buffer = 0;
  int held = 0;
  std::uint32_t next = kFirst;
  // `next` is the code the encoder will assign next, and it runs one ahead of the decoder's.
  // Changing width at 512, and not at 513, is what gives the early change: once 511 has been
  // assigned, codes take 10 bits.
  auto width = [&] { return next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9; };
  put_bits(out, buffer, held, kClear, 9);
  // `w` is the code of the longest sequence matched so far, or -1 before the first byte. For empty
  // input it stays -1, and only the clear and end codes are written.
  std::int32_t w = -1;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (w < 0) {
      w = c;
      continue;
    }
    const std::uint16_t known = table[static_cast<std::size_t>(w) * 256 + c];
    if (known != 0) {
      w = known;
      continue;
    }
    // `w` followed by `c` is not in the table, so the match ends here. Its code must be written
    // before `next` moves, since that can change the width.
    put_bits(out, buffer, held, static_cast<std::uint32_t>(w), width());
    if (next < kLast) {
      table[static_cast<std::size_t>(w) * 256 + c] = static_cast<std::uint16_t>(next++);
    } else {
      // The clear code still goes out at the old width of 12 bits. Only after it does the reader
      // return to 9 bits, so `next` is reset afterwards.
      put_bits(out, buffer, held, kClear, width());
      std::fill(table.begin(), table.end(), 0);
      next = kFirst;
    }
    w = c;
  }
  if (w >= 0) put_bits(out, buffer, held, static_cast<std::uint32_t>(w), width());
  put_bits(out, buffer, held, kEnd, width());
  // Fills the last byte with zero bits; with 3 bits held, 5 are added.
  if (held > 0) put_bits(out, buffer, held, 0, 8 - held);
  return out;
}

// LZW of `count` copies of one byte, worked out without the bytes: the n-th code after a clear
// stands for n copies (the byte itself, then the codes the table gains one by one), so a few
// kilobytes stand for gigabytes.
std::string lzw_encode_run(unsigned char byte, std::uint64_t count) {
  constexpr std::uint32_t kClear = 256, kEnd = 257, kFirst = 258, kLast = 4093;
  std::string out;
  std::uint32_t buffer = 0;
  int held = 0;
  std::uint32_t next = kFirst;
  auto width = [&] { return next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9; };
  // Two copies are code 258, three are 259, so n copies are 256 + n. One copy is the byte itself,
  // as 257 is the end code.
  auto code_for = [&](std::uint64_t copies) { return copies == 1 ? std::uint32_t{byte} : 256 + static_cast<std::uint32_t>(copies); };
  put_bits(out, buffer, held, kClear, 9);
  std::uint64_t length = 1;  // copies the next code stands for
  // A run of 4 is written as the byte, then 258 for two copies, then the byte again for the one
  // left over. A count of 0 leaves just the clear and end codes.
  for (std::uint64_t left = count; left > 0;) {
    if (left < length) {  // the table holds every shorter run
      put_bits(out, buffer, held, code_for(left), width());
      break;
    }
    put_bits(out, buffer, held, code_for(length), width());
    left -= length;
    // `next` and `length` move together, so the code for `length` copies is `next` - 1, the one
    // assigned last. The longest run before a clear is 3836 copies, and one full round from clear
    // to clear covers 1 + 2 + ... + 3836 = 7359366 bytes.
    if (next < kLast) {
      ++next;
      ++length;
    } else {
      put_bits(out, buffer, held, kClear, width());
      next = kFirst;
      length = 1;
    }
  }
  put_bits(out, buffer, held, kEnd, width());
  if (held > 0) put_bits(out, buffer, held, 0, 8 - held);
  return out;
}

// Produces a length byte and then data: 0 to 127 introduce 1 to 128 literal bytes, 129 to 255
// introduce one byte to repeat 257 - length times, and 128 ends the data. "aab" becomes 255 'a', 0
// 'b', 128.
std::string run_length_encode(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = 1;
    while (i + run < bytes.size() && run < 128 && bytes[i + run] == bytes[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<char>(257 - run));
      out.push_back(bytes[i]);
      i += run;
      continue;
    }
    // The byte at `i` differs from its successor or is the last one, so it is a literal. The
    // literal grows until two equal bytes follow, which leaves them for the next run: "abb" is
    // split into "a" and a run of two.
    std::size_t literal = 1;
    while (i + literal < bytes.size() && literal < 128 &&
           !(i + literal + 1 < bytes.size() && bytes[i + literal] == bytes[i + literal + 1]))
      ++literal;
    out.push_back(static_cast<char>(literal - 1));
    out.append(bytes, i, literal);
    i += literal;
  }
  out.push_back(static_cast<char>(128));
  return out;
}

std::string ascii_hex_encode(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (const char ch : bytes) {
    // Without the cast, bytes from 0x80 up could be negative and index outside kDigits.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  out.push_back('>');
  return out;
}

// Four bytes (the last group padded with zeros) as five digits of base 85 from '!'.
void put_ascii85_group(std::string& out, std::uint32_t v, std::size_t digits) {
  // Digits come out lowest first, so the group is filled from its end. Five digits are enough for
  // any 32-bit value, because 85 to the fifth power exceeds 2 to the 32nd. Keeping only the first
  // `digits` characters shortens the final group.
  char group[5];
  for (int k = 4; k >= 0; --k) {
    group[k] = static_cast<char>('!' + v % 85);
    v /= 85;
  }
  out.append(group, digits);
}

std::string ascii85_encode(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
    // The short form 'z' stands for a complete group of four zero bytes, so it is used only in
    // this loop.
    if (v == 0) {
      out.push_back('z');
    } else {
      put_ascii85_group(out, v, 5);
    }
  }
  if (i < bytes.size()) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t v = 0;
    // A tail of n bytes is padded to four and written as n + 1 digits, which tell the decoder how
    // many bytes to keep. The single byte "a" becomes 0x61000000 and is written as "@/". A single
    // zero byte gives "!!" and not 'z'.
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    put_ascii85_group(out, v, left + 1);
  }
  out += "~>";
  return out;
}

}  // namespace

std::string encode_stream(StreamFilter filter, const std::string& bytes) {
  switch (filter) {
    case StreamFilter::flate:
      return deflate_bytes(bytes, 9);
    case StreamFilter::lzw:
      return lzw_encode(bytes);
    case StreamFilter::run_length:
      return run_length_encode(bytes);
    case StreamFilter::ascii_hex:
      return ascii_hex_encode(bytes);
    case StreamFilter::ascii85:
      return ascii85_encode(bytes);
  }
  // Reached only with a value cast to StreamFilter that matches no enumerator.
  throw std::invalid_argument("unknown filter");
}

// The names must stay paired with the encoders in encode_stream, since callers put this name on
// data encoded there.
const char* filter_name(StreamFilter filter) {
  switch (filter) {
    case StreamFilter::flate:
      return "FlateDecode";
    case StreamFilter::lzw:
      return "LZWDecode";
    case StreamFilter::run_length:
      return "RunLengthDecode";
    case StreamFilter::ascii_hex:
      return "ASCIIHexDecode";
    case StreamFilter::ascii85:
      return "ASCII85Decode";
  }
  throw std::invalid_argument("unknown filter");
}

// Segment lengths count their own two bytes but not the marker, so a changed segment needs a
// changed length. Literals with zero bytes are given an explicit size, because a plain string
// literal would stop at the first zero.
std::string jpx_codestream(std::uint32_t side, bool in_box) {
  std::string c = "\xFF\x4F";  // SOC
  c += "\xFF\x51";            // SIZ
  put_be(c, 41, 2);           // Lsiz
  put_be(c, 0, 2);            // Rsiz
  // The tile is as large as the image and both start at the origin, so there is exactly one tile
  // and the single SOT below covers it.
  for (std::uint64_t v : {std::uint64_t{side}, std::uint64_t{side}, std::uint64_t{0}, std::uint64_t{0},
                          std::uint64_t{side}, std::uint64_t{side}, std::uint64_t{0}, std::uint64_t{0}})
    put_be(c, v, 4);  // Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz XTOsiz YTOsiz
  put_be(c, 1, 2);    // Csiz
  // One component: 8 bits unsigned (stored as depth minus one), sampled at every pixel in both
  // directions.
  c += std::string("\x07\x01\x01", 3);
  c += "\xFF\x52";  // COD: one layer, five decompositions, 64 x 64 code blocks, reversible
  put_be(c, 12, 2);
  c += std::string("\x00\x00\x00\x01\x00\x05\x04\x04\x00\x01", 10);
  c += "\xFF\x5C";  // QCD without quantisation
  put_be(c, 19, 2);
  c.push_back('\x40');
  // One byte for each subband: five decompositions give 3 * 5 + 1 = 16. Together with the style
  // byte and the length field this makes the 19 above, so changing the number of decompositions
  // means changing both.
  c += std::string(16, '\x48');
  c += "\xFF\x90";  // SOT: tile 0, running to the end
  put_be(c, 10, 2);
  put_be(c, 0, 2);
  // A tile-part length of 0 means that it runs up to EOC, so the length of the packet data need
  // not be counted.
  put_be(c, 0, 4);
  c += std::string("\x00\x01", 2);
  c += "\xFF\x93";  // SOD and empty packets
  c += std::string(64, '\0');
  c += "\xFF\xD9";  // EOC
  if (!in_box) return c;
  std::string jp2;
  put_be(jp2, 12, 4);
  jp2 += "jP  \r\n\x87\n";
  // A box length includes its own 8 bytes of length and type.
  put_be(jp2, 8 + c.size(), 4);
  jp2 += "jp2c";
  return jp2 + c;
}

std::string jpeg_header(std::uint32_t width, std::uint32_t height, int components, bool progressive) {
  std::string j = "\xFF\xD8";
  j += "\xFF\xDB";  // one quantisation table
  // 2 length bytes, 1 table number and 64 entries make 67. With all entries 1, quantisation leaves
  // the coefficients unscaled.
  put_be(j, 67, 2);
  j.push_back('\0');
  j += std::string(64, '\x01');
  j += progressive ? "\xFF\xC2" : "\xFF\xC0";
  // The frame header takes 8 bytes plus 3 for each component, so 11 for grey and 17 for three
  // components.
  put_be(j, 8 + 3 * static_cast<std::uint64_t>(components), 2);
  j.push_back('\x08');
  put_be(j, height, 2);
  put_be(j, width, 2);
  j.push_back(static_cast<char>(components));
  // Component numbers start at 1, which the scan header in jpeg_zero_scan relies on. All
  // components use sampling 1 x 1 and quantisation table 0.
  for (int c = 0; c < components; ++c) j += std::string{static_cast<char>(c + 1), '\x11', '\0'};
  return j;
}

std::string jbig2_page_info(std::uint32_t width, std::uint32_t height) {
  std::string s;
  put_be(s, 0, 4);         // segment number
  s.push_back('\x30');     // page information, one-byte page association
  s.push_back('\0');       // no referred-to segments
  s.push_back('\x01');     // page 1
  // The data that follows is four 4-byte fields, one flag byte and two striping bytes: 16 + 1 + 2
  // = 19.
  put_be(s, 19, 4);        // data length
  put_be(s, width, 4);
  put_be(s, height, 4);
  put_be(s, 0, 4);         // resolutions
  put_be(s, 0, 4);
  s.push_back('\0');       // flags
  put_be(s, 0, 2);         // striping
  return s;
}

std::string jpx_header_bomb_pdf(std::uint32_t side) {
  return page_with_image(
      fmt::format("/Width {0}/Height {0}/ColorSpace/DeviceGray/BitsPerComponent 8/Filter/JPXDecode", side),
      jpx_codestream(side));
}

std::string jpeg_header_bomb_pdf(std::uint32_t side) {
  return page_with_image(
      fmt::format("/Width {0}/Height {0}/ColorSpace/DeviceGray/BitsPerComponent 8/Filter/DCTDecode", side),
      jpeg_zero_scan(side));
}

std::string jpeg_zero_scan(std::uint32_t side) {
  // A Huffman table pair and a scan of zero bytes after the frame header.
  std::string j = jpeg_header(side, side, 1);
  // The first byte selects DC table 0, then AC table 0. Each table has a single one-bit code, 0,
  // for symbol 0. That means "no change" for DC and "end of block" for AC, so an 8 x 8 block costs
  // two zero bits and the 1024 zero bytes below spell out 4096 blocks.
  for (const char* table : {"\x00", "\x10"}) {
    j += "\xFF\xC4";
    put_be(j, 20, 2);
    j.push_back(table[0]);
    j.push_back('\x01');
    j += std::string(15, '\0');
    j.push_back('\0');
  }
  j += "\xFF\xDA";
  put_be(j, 8, 2);
  // One component, number 1, with tables 0 and 0, covering coefficients 0 to 63 in a single pass.
  j += std::string("\x01\x01\x00\x00\x3F\x00", 6);
  j += std::string(1024, '\0');
  j += "\xFF\xD9";
  return j;
}

// The pixel count is multiplied in 64 bits, since a `side` of 65536 would already overflow 32.
std::string flate_zero_image_pdf(std::uint32_t side) {
  return page_with_image(
      fmt::format("/Width {0}/Height {0}/ColorSpace/DeviceGray/BitsPerComponent 8/Filter/FlateDecode", side),
      deflate_zeros(static_cast<std::uint64_t>(side) * side, 9));
}

std::string long_path_pdf(std::uint64_t segments) {
  std::string content = "1 1 m\n";
  content.reserve(segments * 12 + 64);
  // Going back and forth between two distinct points gives every segment a real length, so none is
  // an empty line.
  for (std::uint64_t i = 0; i < segments; ++i) content += (i % 2 == 0) ? "200 200 l\n" : "1 1 l\n";
  content += "S\n";
  content += kTextLine;
  return page_with_content(content);
}

std::string empty_shows_pdf(std::uint64_t shows) {
  std::string content = "BT /F1 12 Tf 72 700 Td\n";
  content.reserve(shows * 5 + 128);
  for (std::uint64_t i = 0; i < shows; ++i) content += "()Tj\n";
  content += "ET\n";
  content += kTextLine;
  return page_with_content(content);
}

// The line is drawn at the deepest level, between the saves and an equal number of restores, so
// the operators balance for any depth.
std::string nested_saves_pdf(std::uint64_t depth) {
  std::string content;
  content.reserve(depth * 4 + 64);
  for (std::uint64_t i = 0; i < depth; ++i) content += "q\n";
  content += kTextLine;
  for (std::uint64_t i = 0; i < depth; ++i) content += "Q\n";
  return page_with_content(content);
}

std::string icc_profile_bomb_pdf(std::uint64_t profile_bytes) {
  RawPdf pdf;
  // /N 3 has to match the three operands of `sc` in the page content.
  const int profile = pdf.add_stream("/N 3/Filter/FlateDecode", deflate_zeros(profile_bytes, 9));
  return page_with(pdf, "/CS0 cs 0.5 0.5 0.5 sc 0 0 100 100 re f\n",
                   fmt::format("/ColorSpace<</CS0[/ICCBased {}]>>", ref(profile)));
}

std::string mesh_shading_pdf(std::uint64_t patches) {
  // Type 6: a flag, twelve points of two 8-bit coordinates and four 8-bit grey values a patch.
  const std::string patch(1 + 24 + 4, '\0');
  std::string data;
  data.reserve(patch.size() * patches);
  for (std::uint64_t i = 0; i < patches; ++i) data += patch;
  RawPdf pdf;
  const int shading = pdf.add_stream(
      "/ShadingType 6/ColorSpace/DeviceGray/BitsPerCoordinate 8/BitsPerComponent 8/BitsPerFlag 8"
      "/Decode[0 612 0 792 0 1]/Filter/FlateDecode",
      deflate_bytes(data, 9));
  return page_with(pdf, "/Sh0 sh\n", fmt::format("/Shading<</Sh0 {}>>", ref(shading)));
}

// The drawing work is the product of the parameters while the file grows only with their sum: 1000
// operators shown 1000 times fill a million rectangles.
std::string type3_glyph_bomb_pdf(std::uint64_t operators, std::uint64_t shows) {
  std::string program = "500 0 d0\n";
  program.reserve(operators * 13 + 16);
  for (std::uint64_t i = 0; i < operators; ++i) program += "0 0 1 1 re f\n";
  RawPdf pdf;
  const int glyph = pdf.add_stream("/Filter/FlateDecode", deflate_bytes(program, 9));
  // The encoding maps code 65, 'A', to glyph `g`, so the string of 'A's on the page runs the
  // program once for each letter.
  const int font = pdf.add(fmt::format(
      "<</Type/Font/Subtype/Type3/FontBBox[0 0 1000 1000]/FontMatrix[0.001 0 0 0.001 0 0]/CharProcs<</g {}>>"
      "/Encoding<</Type/Encoding/Differences[65/g]>>/FirstChar 65/LastChar 65/Widths[500]>>",
      ref(glyph)));
  return page_with(pdf, "BT /F3 12 Tf 72 600 Td (" + std::string(shows, 'A') + ") Tj ET\n", "",
                   fmt::format("/F3 {}", ref(font)));
}

std::string many_annotations_pdf(std::uint64_t count) {
  RawPdf pdf;
  std::string annots;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Squares of 8 points stand on a 10-point grid of 57 columns and 70 rows, which stays inside
    // the page. Number 58 lies at x 30, y 30; from number 3990 on, positions repeat.
    const std::uint64_t x = 20 + (i % 57) * 10, y = 20 + (i / 57 % 70) * 10;
    annots += ref(pdf.add(fmt::format("<</Type/Annot/Subtype/Square/Rect[{} {} {} {}]/C[1 0 0]>>", x, y, x + 8, y + 8)));
    annots += ' ';
  }
  return page_with(pdf, "", "", "", "/Annots[" + annots + "]");
}

std::string many_fonts_pdf(std::uint64_t count) {
  static constexpr const char* kFonts[] = {"Helvetica", "Times-Roman", "Courier", "Helvetica-Bold", "Times-Italic"};
  RawPdf pdf;
  std::string fonts, content = "BT 10 TL 20 760 Td\n";
  for (std::uint64_t i = 0; i < count; ++i) {
    const int font = pdf.add(fmt::format("<</Type/Font/Subtype/Type1/BaseFont/{}>>", kFonts[i % std::size(kFonts)]));
    fonts += fmt::format("/G{} {}", i, ref(font));
    // After 80 letters, T* moves down by the 10-point leading set with TL. The font is chosen
    // again before each letter, so every entry in the resources is really used.
    content += fmt::format("/G{} 8 Tf ({}) Tj{}", i, static_cast<char>('a' + i % 26), i % 80 == 79 ? " T*\n" : " ");
  }
  content += "ET\n";
  return page_with(pdf, content, "", fonts);
}

std::string deep_array_page_pdf(std::uint64_t depth) {
  RawPdf pdf;
  // The brackets balance, so the array is valid syntax at any depth and costs two bytes a level.
  return page_with(pdf, "", "", "", "/ExtraInfo" + std::string(depth, '[') + std::string(depth, ']'));
}

std::string deep_page_tree_pdf(std::uint32_t levels) {
  RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  const int content = pdf.add_stream("", kTextLine);
  std::vector<int> nodes;
  // Every node names both the node above and the one below, so all numbers are reserved before any
  // node is written. With two levels the chain is kPages, nodes[0], nodes[1], page; with none the
  // page hangs directly from kPages.
  for (std::uint32_t k = 0; k < levels; ++k) nodes.push_back(pdf.reserve());
  const int parent_of_page = nodes.empty() ? RawPdf::kPages : nodes.back();
  const int page = pdf.add(fmt::format("<</Type/Page/Parent {}/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}>>>>"
                                       "/Contents {}>>",
                                       ref(parent_of_page), ref(font), ref(content)));
  for (std::size_t k = 0; k < nodes.size(); ++k)
    pdf.set(nodes[k], fmt::format("<</Type/Pages/Parent {}/Kids[{}]/Count 1>>",
                                  ref(k == 0 ? RawPdf::kPages : nodes[k - 1]),
                                  ref(k + 1 < nodes.size() ? nodes[k + 1] : page)));
  pdf.set(RawPdf::kPages, fmt::format("<</Type/Pages/Kids[{}]/Count 1>>", ref(nodes.empty() ? page : nodes[0])));
  return pdf.bytes();
}

std::string broken_page_tree_pdf(BrokenPageTree kind) {
  RawPdf pdf;
  if (kind == BrokenPageTree::cycle) {
    const int node = pdf.reserve();
    pdf.set(node, fmt::format("<</Type/Pages/Parent {}/Kids[{}]/Count 1>>", ref(RawPdf::kPages), ref(node)));
    pdf.set(RawPdf::kPages, fmt::format("<</Type/Pages/Kids[{}]/Count 1>>", ref(node)));
  } else {
    const int number = pdf.add("42");
    // /Count claims two pages although neither kid is a page, so the count and the tree disagree.
    pdf.set(RawPdf::kPages, fmt::format("<</Type/Pages/Kids[{} 99 0 R]/Count 2>>", ref(number)));
  }
  return pdf.bytes();
}

std::string encode_run(StreamFilter filter, char byte, std::uint64_t count) {
  switch (filter) {
    case StreamFilter::flate: {
      Deflater deflater(9);
      const std::string block(std::size_t{1} << 20, byte);
      for (std::uint64_t left = count; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        // `left` is lowered before the call so that the flag is true exactly on the last block.
        left -= n;
        deflater.feed(std::string_view(block.data(), n), left == 0);
      }
      // The loop does not run for an empty run, so the stream is ended here.
      if (count == 0) deflater.feed({}, true);
      return deflater.out();
    }
    case StreamFilter::lzw:
      return lzw_encode_run(static_cast<unsigned char>(byte), count);
    case StreamFilter::run_length: {
      std::string out;
      out.reserve(static_cast<std::size_t>(count / 128 * 2 + 4));
      for (std::uint64_t left = count; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, 128);
        // A repeat covers at least two copies, so a single byte left over becomes a one-byte
        // literal. A count of 257 gives two repeats of 128 and then this literal.
        if (n == 1) {
          out.push_back('\0');
        } else {
          out.push_back(static_cast<char>(257 - n));
        }
        out.push_back(byte);
        left -= n;
      }
      out.push_back(static_cast<char>(128));
      return out;
    }
    case StreamFilter::ascii_hex:
    case StreamFilter::ascii85:
      // These two build the whole run first, so memory grows with `count`; filter_bomb_pdf encodes
      // its ASCII streams through deflate_repeated instead.
      return encode_stream(filter, std::string(static_cast<std::size_t>(count), byte));
  }
  throw std::invalid_argument("unknown filter");
}

// Three pages showing "Page {n} of three.", each line a content stream in `filter`; page 2 first
// draws the stream `bomb`.
std::string three_pages_around(RawPdf& pdf, int bomb, StreamFilter filter) {
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  const std::string dict = fmt::format("/Filter/{}", filter_name(filter));
  std::string kids;
  for (int p = 1; p <= 3; ++p) {
    const int line = pdf.add_stream(
        dict, encode_stream(filter, fmt::format("BT /F1 12 Tf 72 720 Td (Page {} of three.) Tj ET\n", p)));
    // An array of content streams is read as one stream in order, so page 2 reaches its line only
    // after the bomb.
    const std::string contents = p == 2 ? fmt::format("[{} {}]", ref(bomb), ref(line)) : ref(line);
    kids += ref(pdf.add(fmt::format("<</Type/Page/Parent {}/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}>>>>"
                                    "/Contents {}>>",
                                    ref(RawPdf::kPages), ref(font), contents))) +
            " ";
  }
  pdf.set(RawPdf::kPages, fmt::format("<</Type/Pages/Kids[{}]/Count 3>>", kids));
  return pdf.bytes();
}

// `count` copies of `unit` and then `tail`, compressed a megabyte at a time.
std::string deflate_repeated(const std::string& unit, std::uint64_t count, const std::string& tail) {
  // The chunk holds whole copies of `unit`, so chunks join without breaking one. `unit` must not
  // be empty, or this loop would not end.
  std::string chunk;
  while (chunk.size() < (std::size_t{1} << 20)) chunk += unit;
  Deflater deflater(9);
  for (std::uint64_t left = count * unit.size(); left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    left -= n;
    deflater.feed(std::string_view(chunk.data(), n));
  }
  // The tail carries the end flag, so the stream is completed even when `count` is 0.
  deflater.feed(tail, true);
  return deflater.out();
}

std::string filter_bomb_pdf(StreamFilter filter, std::uint64_t blank_bytes) {
  RawPdf pdf;
  int bomb = 0;
  switch (filter) {
    case StreamFilter::flate:
    case StreamFilter::lzw:
    case StreamFilter::run_length:
      bomb = pdf.add_stream(fmt::format("/Filter/{}", filter_name(filter)), encode_run(filter, ' ', blank_bytes));
      break;
    case StreamFilter::ascii85:
      // Four zero bytes (blanks to the engines) are the one character "z".
      bomb = pdf.add_stream("/Filter[/FlateDecode/ASCII85Decode]", deflate_repeated("z", blank_bytes / 4, "~>"));
      break;
    case StreamFilter::ascii_hex:
      // "20" is the hexadecimal form of one blank, so here the count is exact.
      bomb = pdf.add_stream("/Filter[/FlateDecode/ASCIIHexDecode]", deflate_repeated("20", blank_bytes, ">"));
      break;
  }
  return three_pages_around(pdf, bomb, StreamFilter::flate);
}

std::string inline_image_bomb_pdf(InlineImageBomb kind, std::uint32_t side) {
  std::string image;
  if (kind == InlineImageBomb::dct) {
    image = fmt::format("BI /W {0} /H {0} /CS /G /BPC 8 /F /DCT ID\n", side) + jpeg_zero_scan(side);
  } else {
    // Two-dimensional fax coding: each all-white row the same as the one above is one bit.
    image = fmt::format("BI /W {0} /H {0} /CS /G /BPC 1 /F /CCF /DP <</K -1 /Columns {0} /Rows {0}>> ID\n", side) +
            std::string(side / 8 + 1, '\xFF');
  }
  RawPdf pdf;
  const int bomb = pdf.add_stream("", "q 100 0 0 100 100 100 cm\n" + image + "\nEI Q\n");
  return three_pages_around(pdf, bomb, StreamFilter::flate);
}

namespace {

// Lays `page_objects` out as the document's page tree: each level groups the one below in runs of
// `fan` kids, bottom up, and the root holds what is left. Sets the root and every node, and returns
// each page's parent for the caller's page dictionaries.
std::map<int, int> lay_out_page_tree(RawPdf& pdf, const std::vector<int>& page_objects, std::size_t fan) {
  // `count` is the number of pages below the node, not of its direct kids, as /Count requires.
  struct Node {
    int object;
    std::string kids;
    std::uint64_t count;
  };
  std::map<int, int> parent;
  std::vector<Node> nodes;
  std::vector<std::pair<int, std::uint64_t>> level;  // object, pages below
  for (int p : page_objects) level.emplace_back(p, 1);
  // `fan` must be at least 2 when there are several pages, otherwise a level never shrinks. With
  // 100 pages and a fan of 32, four nodes of 32, 32, 32 and 4 pages are made and the root takes
  // those four.
  while (level.size() > fan) {
    std::vector<std::pair<int, std::uint64_t>> up;
    for (std::size_t k = 0; k < level.size(); k += fan) {
      const int node = pdf.reserve();
      std::string kids;
      std::uint64_t count = 0;
      for (std::size_t j = k; j < std::min(level.size(), k + fan); ++j) {
        kids += ref(level[j].first) + " ";
        count += level[j].second;
        parent[level[j].first] = node;
      }
      up.emplace_back(node, count);
      nodes.push_back({node, kids, count});
    }
    level = std::move(up);
  }
  std::string kids;
  for (const auto& entry : level) {
    kids += ref(entry.first) + " ";
    parent[entry.first] = RawPdf::kPages;
  }
  pdf.set(RawPdf::kPages, fmt::format("<</Type/Pages/Kids[{}]/Count {}>>", kids, page_objects.size()));
  // Nodes are written last because a node's parent is known only after the level above it, or the
  // root, has been formed.
  for (const Node& node : nodes)
    pdf.set(node.object, fmt::format("<</Type/Pages/Kids[{}]/Count {}/Parent {}>>", node.kids, node.count,
                                     ref(parent.at(node.object))));
  return parent;
}

}  // namespace

std::string page_list_pdf(std::uint32_t pages, bool balanced) {
  RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  std::vector<int> page_objects;
  std::vector<int> contents;
  for (std::uint32_t p = 1; p <= pages; ++p) {
    contents.push_back(pdf.add_stream("", fmt::format("BT /F1 12 Tf 72 720 Td (Page {} of the list.) Tj ET\n", p)));
    page_objects.push_back(pdf.reserve());
  }
  // A fan larger than the list skips the grouping, so all pages become direct kids of the root.
  // The pages themselves are only reserved above, since their parents come out of this call.
  const auto parent = lay_out_page_tree(pdf, page_objects, balanced ? 32 : page_objects.size() + 1);
  for (std::size_t k = 0; k < page_objects.size(); ++k)
    pdf.set(page_objects[k],
            fmt::format("<</Type/Page/Parent {}/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}>>>>/Contents {}>>",
                        ref(parent.at(page_objects[k])), ref(font), ref(contents[k])));
  return pdf.bytes();
}

std::string one_letter_pages_pdf(std::uint32_t pages) {
  RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  const int resources = pdf.add(fmt::format("<</Font<</F1 {}>>>>", ref(font)));
  std::vector<int> contents;
  // Only 26 content streams exist; pages share them in turn, so page 27 shows 'a' again and a page
  // adds just its own dictionary and its place in the tree.
  for (char letter = 'a'; letter <= 'z'; ++letter)
    contents.push_back(pdf.add_stream("", fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET\n", letter)));
  std::vector<int> page_objects;
  for (std::uint32_t p = 0; p < pages; ++p) page_objects.push_back(pdf.reserve());
  const auto parent = lay_out_page_tree(pdf, page_objects, 32);
  for (std::size_t k = 0; k < page_objects.size(); ++k)
    pdf.set(page_objects[k], fmt::format("<</Type/Page/Parent {}/MediaBox[0 0 612 792]/Resources {}/Contents {}>>",
                                         ref(parent.at(page_objects[k])), ref(resources), ref(contents[k % 26])));
  return pdf.bytes();
}

}  // namespace papyrel::testing
