/*
 * Produces encoded image data with known contents for the decoder tests. For fax data, libtiff
 * writes a one-strip TIFF into a memory buffer through the callbacks below; the same buffer is
 * then reopened for reading and the strip's bytes are taken out without the TIFF wrapping. PNG row
 * filters and the test picture are computed directly.
 */
#include "figures/image_fixtures.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <tiffio.h>
#include <zlib.h>

namespace papyrel::figures {

using namespace papyrel::testing;

namespace {

// Stands in for a file. It belongs to the caller and outlives each TIFF handle, so what the writer
// stored is still there for the reader.
struct Memory {
  std::string bytes;
  std::uint64_t pos = 0;
};

tmsize_t m_read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  // Besides reporting the end of the data, this keeps the subtraction below from wrapping when a
  // seek has gone past the end.
  if (m->pos >= m->bytes.size()) return 0;
  const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t m_write(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  // Grows only when the write passes the end; writes inside the buffer overwrite in place, which
  // libtiff needs to patch offsets in the header later. A gap left by a seek is filled with zeros.
  if (m->pos + static_cast<std::uint64_t>(n) > m->bytes.size()) m->bytes.resize(m->pos + static_cast<std::uint64_t>(n));
  std::memcpy(m->bytes.data() + m->pos, buf, static_cast<std::size_t>(n));
  m->pos += static_cast<std::uint64_t>(n);
  return n;
}
toff_t m_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  m->pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size()) + off;
  return m->pos;
}
int m_close(thandle_t) { return 0; }
toff_t m_size(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
// Returning 0 says that mapping isn't available, so libtiff falls back to m_read.
int m_map(thandle_t, void**, toff_t*) { return 0; }
void m_unmap(thandle_t, void*, toff_t) {}

}  // namespace

// `grey` must hold width × height bytes, one a pixel. Failures in libtiff are thrown, so a broken
// fixture can't pass for a decoder error.
std::string encode_ccitt(const std::vector<std::uint8_t>& grey, int width, int height, FaxScheme scheme) {
  Memory memory;
  TIFF* tif = TIFFClientOpen("fax", "w", &memory, m_read, m_write, m_seek, m_close, m_size, m_map, m_unmap);
  if (tif == nullptr) throw std::runtime_error("TIFFClientOpen failed");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  // One strip for the whole picture, so strip 0 read back below is the complete fax stream.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  if (scheme == FaxScheme::Group4) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  } else if (scheme == FaxScheme::Group3Eol) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    // Zero options means one-dimensional coding without fill bits before the end-of-line codes.
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
  } else {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
    // Replaces the codec's default mode, which also aligns rows to bytes; here each row follows
    // the last one bit for bit. It has to come after the compression tag, which makes this field
    // known.
    TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC | FAXMODE_NOEOL);
  }
  const std::size_t row = (static_cast<std::size_t>(width) + 7) / 8;
  // Starts all white, since a 0 bit is white here, and so the padding at the end of a row is white
  // too. Pixel x = 10 sets 0x80 >> 2 = 0x20 in byte 1 of its row.
  std::vector<std::uint8_t> packed(row * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (grey[static_cast<std::size_t>(y) * width + x] == 0) packed[y * row + x / 8] |= 0x80 >> (x % 8);
  if (TIFFWriteEncodedStrip(tif, 0, packed.data(), static_cast<tmsize_t>(packed.size())) < 0)
    throw std::runtime_error("TIFFWriteEncodedStrip failed");
  // Closing writes the TIFF directory, without which the buffer couldn't be opened for reading.
  TIFFClose(tif);
  memory.pos = 0;
  TIFF* reader = TIFFClientOpen("fax", "r", &memory, m_read, m_write, m_seek, m_close, m_size, m_map, m_unmap);
  if (reader == nullptr) throw std::runtime_error("TIFFClientOpen (read) failed");
  // The array belongs to the reader, so it is used before TIFFClose.
  std::uint64_t* counts = nullptr;
  TIFFGetField(reader, TIFFTAG_STRIPBYTECOUNTS, &counts);
  std::string data(counts[0], '\0');
  const tmsize_t n = TIFFReadRawStrip(reader, 0, data.data(), static_cast<tmsize_t>(data.size()));
  TIFFClose(reader);
  if (n < 0) throw std::runtime_error("TIFFReadRawStrip failed");
  data.resize(static_cast<std::size_t>(n));
  return data;
}

std::string png_predict(const std::vector<std::uint8_t>& data, std::size_t row_bytes, std::size_t bpp, int type) {
  std::string out;
  // A partial row at the end is dropped; `row_bytes` must not be 0.
  const std::size_t rows = data.size() / row_bytes;
  for (std::size_t r = 0; r < rows; ++r) {
    out.push_back(static_cast<char>(type));
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int x = data[r * row_bytes + i];
      // Neighbours come from the unfiltered data and count as 0 outside the picture: a is left, b
      // above, c above left, each `bpp` bytes or one row away.
      const int a = i >= bpp ? data[r * row_bytes + i - bpp] : 0;
      const int b = r > 0 ? data[(r - 1) * row_bytes + i] : 0;
      const int c = (r > 0 && i >= bpp) ? data[(r - 1) * row_bytes + i - bpp] : 0;
      int predicted = 0;
      if (type == 1) predicted = a;
      if (type == 2) predicted = b;
      if (type == 3) predicted = (a + b) / 2;
      if (type == 4) {
        // Paeth: with a = 10, b = 20, c = 15, p is 15 and the distances are 5, 5 and 0, so c is
        // chosen. Ties go to a, then b, in the order the decoder uses.
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      }
      // Differences wrap modulo 256: 5 - 10 is stored as 251.
      out.push_back(static_cast<char>((x - predicted) & 0xff));
    }
  }
  return out;
}

std::vector<std::uint8_t> test_picture(int width, int height, int components) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * components, 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool frame = x < 3 || y < 3 || x >= width - 3 || y >= height - 3;
      // For 40 × 30 the band is centred on y = x × 30 / 40 and covers rows less than 3 away, so at
      // x = 20 it spans y 13 to 17 and (20, 5) stays background.
      const bool band = std::abs(x * height / std::max(width, 1) - y) < std::max(height / 10, 2);
      if (!frame && !band) continue;
      for (int c = 0; c < components; ++c)
        out[(static_cast<std::size_t>(y) * width + x) * components + c] = static_cast<std::uint8_t>(components == 4 ? (c == 3 ? 200 : 0) : 20);
    }
  return out;
}

}  // namespace papyrel::figures
