/*
 * Turns image bytes of six formats into one RGBA layout and writes RGBA back out as PNG. For
 * reading, decode_image picks the format from the leading bytes and calls that format's decoder,
 * which takes the size from the header, has check_dimensions compare it with the caller's cap and
 * then fills an RgbaImage. Decoding failures come back as a Result holding a message, while failed
 * allocations travel as exceptions up to decode_image and become an error there. Nothing is kept
 * between calls: GIF and TIFF read through a small memory reader that lives on their decoder's
 * stack.
 */
#include "utils/image.h"

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace papyrel::utils {

namespace {

// Dimensions are checked against the caller's cap before any pixel buffer is allocated.
Status check_dimensions(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return Errf("invalid image dimensions: {}x{}", width, height);
  // The callers pass sides that fit in 32 bits, so the 64-bit product cannot wrap. A picture of
  // exactly max_pixels is accepted.
  if (width * height > max_pixels) return Errf("image too large: {}x{}", width, height);
  return Ok();
}

RgbaImage blank_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // Widening the first factor makes the whole product size_t: 40000 x 40000 x 4 is 6.4 billion,
  // more than 32 bits hold. Zero bytes are transparent black, which decode_gif relies on for
  // pixels it never draws.
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return image;
}

// ---- PNG --------------------------------------------------------------------------------

Result<RgbaImage> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // This step parses the header only, so the size can be checked before memory for pixels is asked
  // for.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string message = png.message;
    png_image_free(&png);
    return Err(std::move(message));
  }
  if (auto st = check_dimensions(png.width, png.height, max_pixels); !st) {
    png_image_free(&png);
    return Err(st.error());
  }
  // Set after the header is read, because that step stores the file's own format here; the new
  // value asks libpng to convert to 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  // png holds libpng's state behind a plain pointer with no destructor, so a failed allocation has
  // to release it before the exception goes on to decode_image.
  try {
    image = blank_image(png.width, png.height);
  } catch (...) {
    png_image_free(&png);
    throw;
  }
  // A row stride of 0 means tightly packed rows, the layout of RgbaImage. A successful read also
  // releases libpng's state, so the return below needs no png_image_free.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return Err(std::move(message));
  }
  return image;
}

// ---- JPEG -------------------------------------------------------------------------------

struct JpegState {
  // Zeroed so that the destructor may run even before jpeg_create_decompress: libjpeg releases
  // nothing while its memory manager pointer is null.
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr error{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  RgbaImage image;
  std::vector<std::uint8_t> row;
  // Also releases the decoder when a buffer allocation throws; a second destroy is a no-op.
  ~JpegState() { jpeg_destroy_decompress(&cinfo); }
};

// libjpeg requires that its fatal error handler does not return. This one finds the JpegState
// through client_data, stores the text there and jumps back to the setjmp in decode_jpeg.
void jpeg_fail(j_common_ptr cinfo) {
  auto* state = static_cast<JpegState*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

// Drops warnings and trace messages. Decoding continues after a warning, so damage that libjpeg
// can work around still yields a picture.
void jpeg_quiet(j_common_ptr, int) {}

// Everything the decoder touches lives in one heap object, so the long jump of an error leaves no
// automatic object half-built.
Result<RgbaImage> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  auto state = std::make_unique<JpegState>();
  JpegState* s = state.get();
  // The error manager and client_data must be in place before jpeg_create_decompress, which may
  // already fail; it keeps both when it clears the rest of the struct.
  s->cinfo.err = jpeg_std_error(&s->error);
  s->error.error_exit = jpeg_fail;
  s->error.emit_message = jpeg_quiet;
  s->cinfo.client_data = s;
  // Returns 0 on the first pass and 1 when jpeg_fail jumps here. It must precede the first libjpeg
  // call that can fail, or the jump would use an unset buffer. s is not changed afterwards, so it
  // still holds its value after a jump.
  if (setjmp(s->jump)) {
    jpeg_destroy_decompress(&s->cinfo);
    return Err(std::string(s->message));
  }
  jpeg_create_decompress(&s->cinfo);
  jpeg_mem_src(&s->cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&s->cinfo, TRUE);
  const bool cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
  // Must come after jpeg_read_header, which chooses a default output space, and before
  // jpeg_start_decompress, which fixes it. libjpeg can turn YCCK into CMYK but not CMYK into RGB,
  // so both are taken as CMYK and converted below.
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (auto st = check_dimensions(s->cinfo.image_width, s->cinfo.image_height, max_pixels); !st) {
    jpeg_destroy_decompress(&s->cinfo);
    return Err(st.error());
  }
  jpeg_start_decompress(&s->cinfo);
  s->image = blank_image(s->cinfo.output_width, s->cinfo.output_height);
  s->row.resize(static_cast<std::size_t>(s->cinfo.output_width) * 4);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    std::uint8_t* out = s->image.pixels.data() + static_cast<std::size_t>(s->cinfo.output_scanline) * s->image.width * 4;
    // CMYK rows go through the scratch row for conversion; other rows are decoded straight into
    // their place in the image.
    JSAMPROW target = cmyk ? s->row.data() : out;
    // The call advances output_scanline, which ends the loop, so the row's address has to be
    // worked out before it.
    jpeg_read_scanlines(&s->cinfo, &target, 1);
    if (!cmyk) continue;
    // Adobe's CMYK JPEGs store the inks inverted.
    const bool inverted = s->cinfo.saw_Adobe_marker;
    for (std::uint32_t x = 0; x < s->image.width; ++x) {
      const std::uint8_t* p = s->row.data() + x * 4;
      // Both branches give the light an ink lets through, 255 meaning no ink. A channel is then
      // the product of its ink and black: 200 and 128 give 200 * 128 / 255 = 100.
      const unsigned k = inverted ? p[3] : 255 - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? p[c] : 255 - p[c];
        out[x * 4 + c] = static_cast<std::uint8_t>(ink * k / 255);
      }
      out[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&s->cinfo);
  jpeg_destroy_decompress(&s->cinfo);
  return std::move(s->image);
}

// ---- GIF --------------------------------------------------------------------------------

struct MemoryReader {
  // A view, not a copy: the caller's bytes must stay alive as long as the library handle that
  // reads through it.
  std::string_view data;
  std::size_t pos = 0;
};

// Hands giflib the next bytes and returns how many there were. Near the end of the data the count
// is short, and 0 at the end, which giflib takes as a read failure. pos grows only by what was
// copied, so the subtraction cannot wrap here.
int gif_read(GifFileType* gif, GifByteType* buffer, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), reader->data.size() - reader->pos);
  std::memcpy(buffer, reader->data.data() + reader->pos, n);
  reader->pos += n;
  return static_cast<int>(n);
}

// The library's text for an error code; it has none (a null pointer) for codes it does not know.
std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : fmt::format("GIF error {}", code);
}

// The first frame drawn on the logical screen, transparent where the frame does not cover it. The
// frame is read record by record rather than slurping the file: every frame's raster would be
// allocated at the size its descriptor claims before any check could refuse it, so a GIF of a few
// bytes could ask for gigabytes.
Result<RgbaImage> decode_gif(std::string_view bytes, std::uint64_t max_pixels) {
  MemoryReader reader{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, gif_read, &error);
  if (gif == nullptr) return Err(gif_error_text(error));
  // Closes the GIF on every return below. A message made from gif->Error is built first, because
  // the return value is created before locals are destroyed.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> closer(gif, [](GifFileType* g) {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  });
  // A screen with a zero side is let through here, as the frame's own size stands in for the
  // missing side further down.
  if (gif->SWidth > 0 && gif->SHeight > 0)
    PAPYREL_CHECK(check_dimensions(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight),
                                   max_pixels));
  // The default is -1, which no raster index from 0 to 255 can equal, so without a graphics
  // control block no index counts as transparent.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Err(gif_error_text(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Err("GIF holds no image");
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return Err(gif_error_text(gif->Error));
    GraphicsControlBlock gcb;
    // block[0] is the length of the sub-block and its data starts at block + 1. If several control
    // blocks come before the frame, the last one decides.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
      transparent = gcb.TransparentColor;
    // The remaining sub-blocks must be read to their end, when block becomes null; otherwise the
    // next record type would be read from the middle of this extension.
    while (block != nullptr)
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return Err(gif_error_text(gif->Error));
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) return Err(gif_error_text(gif->Error));
  const GifImageDesc desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0) return Err("GIF frame is empty");
  // The frame has a size of its own, independent of the screen, and raster is allocated from it,
  // so it needs its own check.
  PAPYREL_CHECK(check_dimensions(static_cast<std::uint32_t>(desc.Width), static_cast<std::uint32_t>(desc.Height),
                                 max_pixels));
  // The frame's own color map takes precedence over the global one. Both belong to gif, so the
  // pointer is valid only until closer runs.
  const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr) return Err("GIF has no color map");
  std::uint32_t width = gif->SWidth > 0 ? static_cast<std::uint32_t>(gif->SWidth) : static_cast<std::uint32_t>(desc.Width);
  std::uint32_t height =
      gif->SHeight > 0 ? static_cast<std::uint32_t>(gif->SHeight) : static_cast<std::uint32_t>(desc.Height);
  // Needed although screen and frame were checked, since the canvas can mix their sides: a 60000x0
  // screen with a 1x60000 frame passes both checks yet gives 60000x60000.
  PAPYREL_CHECK(check_dimensions(width, height, max_pixels));

  // The frame's rows, in the file's order: an interlaced frame sends every eighth row from row 0,
  // then every eighth from row 4, every fourth from row 2 and every second from row 1.
  std::vector<GifPixelType> raster(static_cast<std::size_t>(desc.Width) * static_cast<std::size_t>(desc.Height));
  // Stores a row at its final position y, so raster ends up top to bottom even when the rows
  // arrive interlaced.
  auto read_row = [&](int y) {
    return DGifGetLine(gif, raster.data() + static_cast<std::size_t>(y) * desc.Width, desc.Width) != GIF_ERROR;
  };
  // With a height of 10 the passes fill rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. Rows
  // must be requested in exactly this order, because DGifGetLine just delivers the next one in the
  // stream.
  if (desc.Interlace) {
    constexpr int kOffsets[] = {0, 4, 2, 1};
    constexpr int kSteps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kOffsets[pass]; y < desc.Height; y += kSteps[pass])
        if (!read_row(y)) return Err(gif_error_text(gif->Error));
  } else {
    for (int y = 0; y < desc.Height; ++y)
      if (!read_row(y)) return Err(gif_error_text(gif->Error));
  }

  RgbaImage image = blank_image(width, height);
  for (int y = 0; y < desc.Height; ++y) {
    // The frame may stick out of the screen. Target coordinates are computed in a signed type and
    // tested one by one, so parts outside are cut off rather than written elsewhere.
    const long ty = static_cast<long>(desc.Top) + y;
    if (ty < 0 || ty >= static_cast<long>(height)) continue;
    for (int x = 0; x < desc.Width; ++x) {
      const long tx = static_cast<long>(desc.Left) + x;
      if (tx < 0 || tx >= static_cast<long>(width)) continue;
      const int index = raster[static_cast<std::size_t>(y) * desc.Width + x];
      // Skipped pixels keep the zeros of blank_image and so stay transparent. An index beyond the
      // color map is treated the same way and is not an error.
      if (index == transparent || index >= colors->ColorCount) continue;
      const GifColorType& c = colors->Colors[index];
      std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(ty) * width + tx) * 4;
      out[0] = c.Red;
      out[1] = c.Green;
      out[2] = c.Blue;
      out[3] = 255;
    }
  }
  return image;
}

// ---- BMP --------------------------------------------------------------------------------

std::uint32_t le32(std::string_view b, std::size_t at) {
  // Plain char may be signed, so each byte is made unsigned first; otherwise 0x80 would spread its
  // sign bit over the higher bytes. There is no bounds check: the caller must know that at + 3
  // lies within b.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// One channel of a bit-field pixel scaled to 8 bits; absent (mask 0) gives `fallback`.
struct BitfieldChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit BitfieldChannel(std::uint32_t m = 0) : mask(m) {
    // A zero mask must return early, since the loop below looks for the lowest set bit and would
    // find none. For 0x7C00 it stops at shift 10, which makes max 31.
    if (mask == 0) return;
    while (((mask >> shift) & 1u) == 0) ++shift;
    max = mask >> shift;
  }
  std::uint8_t get(std::uint32_t pixel, std::uint8_t fallback) const {
    if (mask == 0) return fallback;
    // Scales 0..max to 0..255, so a five-bit value of 16 becomes 16 * 255 / 31 = 131 and 31
    // becomes 255. The masked value cannot exceed max, so the result fits a byte.
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>((pixel & mask) >> shift) * 255 / max);
  }
};

// Uncompressed and bit-field BMPs of 1, 4, 8, 16, 24 and 32 bits a pixel, bottom-up or top-down.
Result<RgbaImage> decode_bmp(std::string_view b, std::uint64_t max_pixels) {
  // 26 bytes are the 14-byte file header and the smallest info header of 12, enough for the reads
  // of the short form; the longer form checks its size again.
  if (b.size() < 26) return Err("invalid BMP header");
  const std::uint32_t data_offset = le32(b, 10);
  const std::uint32_t dib_size = le32(b, 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint16_t bpp = 0;
  std::uint32_t compression = 0;
  std::uint32_t colors_used = 0;
  std::size_t palette_entry = 4;
  if (dib_size == 12) {
    width = le16(b, 18);
    height = static_cast<std::int16_t>(le16(b, 20));
    bpp = le16(b, 24);
    palette_entry = 3;
  } else if (dib_size >= 40 && b.size() >= 14 + 40) {
    width = static_cast<std::int32_t>(le32(b, 18));
    height = static_cast<std::int32_t>(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
    colors_used = le32(b, 46);
  } else {
    return Err("invalid BMP header");
  }
  const bool top_down = height < 0;
  // The heights are held in 64 bits so that negating even -2147483648 is well defined.
  if (top_down) height = -height;
  if (width <= 0) return Err("invalid BMP header");
  PAPYREL_CHECK(check_dimensions(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels));

  // Default masks for pixels without bit fields. alpha stays absent, so such pixels come out
  // opaque and the top byte of a 32-bit pixel is ignored.
  BitfieldChannel red(0x00FF0000), green(0x0000FF00), blue(0x000000FF), alpha;
  if (bpp == 16) red = BitfieldChannel(0x7C00), green = BitfieldChannel(0x03E0), blue = BitfieldChannel(0x001F);
  if (compression == 3 || compression == 6) {  // bit fields (with alpha for 6)
    const std::size_t masks_at = 14 + 40;
    // The masks begin at offset 54 whether they follow a 40-byte header or are part of a longer
    // one. A fourth mask, for alpha, is read only if the compression or the header's length
    // provides for it.
    const std::size_t mask_count = compression == 6 || dib_size >= 56 ? 4 : 3;
    if (b.size() < masks_at + mask_count * 4) return Err("invalid BMP header");
    red = BitfieldChannel(le32(b, masks_at));
    green = BitfieldChannel(le32(b, masks_at + 4));
    blue = BitfieldChannel(le32(b, masks_at + 8));
    if (mask_count == 4) alpha = BitfieldChannel(le32(b, masks_at + 12));
  } else if (compression != 0) {
    return Errf("unsupported BMP compression {}", compression);
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Errf("unsupported BMP bit depth {}", bpp);
  // Bit fields make sense only for 16 and 32 bits. This also means that the palette code below
  // never meets a file with masks between header and palette.
  if (compression != 0 && bpp != 16 && bpp != 32) return Errf("unsupported BMP compression {}", compression);

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // A count of 0 stands for the full palette of the depth, such as 16 entries at 4 bits.
    std::size_t count = colors_used != 0 ? colors_used : (1u << bpp);
    const std::size_t palette_at = 14 + dib_size;
    if (count > 256 || palette_at + count * palette_entry > b.size()) return Err("invalid BMP palette");
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = palette_at + i * palette_entry;
      // Entries are stored blue, green, red, and a fourth byte, where there is one, is skipped.
      // The palette is kept as red, green, blue.
      palette.push_back({static_cast<std::uint8_t>(b[at + 2]), static_cast<std::uint8_t>(b[at + 1]),
                         static_cast<std::uint8_t>(b[at])});
    }
  }

  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, and (72 + 31) / 32
  // * 4 gives 12 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
  // The offset is compared first so that the subtraction after it cannot wrap.
  if (data_offset > b.size() || stride * static_cast<std::uint64_t>(height) > b.size() - data_offset)
    return Err("BMP pixel data is truncated");
  RgbaImage image = blank_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  for (std::int64_t y = 0; y < height; ++y) {
    // Output is top to bottom, so a bottom-up file is read from its last row: with a height of 3,
    // y = 0 takes row 2.
    const std::int64_t source_row = top_down ? y : height - 1 - y;
    const auto* row = reinterpret_cast<const unsigned char*>(b.data()) + data_offset + source_row * stride;
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::int64_t x = 0; x < width; ++x, out += 4) {
      if (bpp <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * bpp;
        const unsigned byte = row[bit / 8];
        // The leftmost pixel sits in the highest bits. At 4 bits a pixel, x = 0 shifts by 4 and x
        // = 1 by 0, giving the high and then the low half of the byte.
        const unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A file may declare fewer colors than its depth can address, so each index has to be
        // tested.
        if (index >= palette.size()) return Err("BMP pixel refers past the palette");
        out[0] = palette[index][0];
        out[1] = palette[index][1];
        out[2] = palette[index][2];
        out[3] = 255;
      } else if (bpp == 24) {
        out[0] = row[x * 3 + 2];
        out[1] = row[x * 3 + 1];
        out[2] = row[x * 3];
        out[3] = 255;
      } else {
        const unsigned char* p = row + x * (bpp / 8);
        std::uint32_t pixel = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
        if (bpp == 32) pixel |= static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        out[0] = red.get(pixel, 0);
        out[1] = green.get(pixel, 0);
        out[2] = blue.get(pixel, 0);
        out[3] = alpha.get(pixel, 255);
      }
    }
  }
  return image;
}

// ---- TIFF -------------------------------------------------------------------------------

tsize_t tiff_read(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* reader = static_cast<MemoryReader*>(handle);
  // tiff_seek can leave the position beyond the end. This test has to come first, as the
  // subtraction below would wrap in that case.
  if (reader->pos >= reader->data.size() || size <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), reader->data.size() - reader->pos);
  std::memcpy(buffer, reader->data.data() + reader->pos, n);
  reader->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(handle);
  // offset is unsigned, so a step backwards arrives as a huge number and the sum wraps to the
  // right place: from position 100, a step of -10 gives 90.
  std::uint64_t base = whence == SEEK_CUR ? reader->pos : whence == SEEK_END ? reader->data.size() : 0;
  reader->pos = static_cast<std::size_t>(base + offset);
  return reader->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<MemoryReader*>(handle)->data.size(); }
// Returning 0 tells libtiff that the data cannot be mapped, so it goes through tiff_read instead.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* message = static_cast<std::string*>(user_data);
  // Only the first message is kept, so later errors do not overwrite it. Text longer than 511
  // characters is cut.
  if (message->empty()) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    *message = buffer;
  }
  return 1;  // handled: nothing is printed
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<RgbaImage> decode_tiff(std::string_view bytes, std::uint64_t max_pixels) {
  MemoryReader reader{bytes};
  std::string message;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, nullptr);
  // libtiff's own buffers (directories, strips, tiles) stay within what the pixel cap allows: a
  // strip is at most the whole image at 16-bit RGBA; small caps keep room for the directory.
  const std::uint64_t max_alloc =
      std::max<std::uint64_t>(1u << 20, std::min<std::uint64_t>(max_pixels, std::numeric_limits<tmsize_t>::max() / 8) * 8);
  // With the default cap of 2^28 pixels the limit is 2 GiB; a cap of 1000 pixels would give 8000
  // bytes and is raised to 1 MiB.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_alloc));
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &reader, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options.get());
  if (tif == nullptr) return Err(message.empty() ? std::string("invalid TIFF data") : message);
  // Declared after reader and message, so the TIFF is closed while both still exist; its callbacks
  // hold pointers to them.
  std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tif, TIFFClose);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A missing tag leaves the variable at 0, which check_dimensions then refuses.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  PAPYREL_CHECK(check_dimensions(width, height, max_pixels));
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  // The final 0 lets libtiff carry on past errors in the image data where it can, instead of
  // stopping at the first.
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return Err(message.empty() ? std::string("invalid TIFF data") : message);
  RgbaImage image = blank_image(width, height);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each raster value packs four channels into one integer. The macros take them out by
    // shifting, so the result does not depend on the machine's byte order.
    image.pixels[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return image;
}

// ---- WebP -------------------------------------------------------------------------------

Result<RgbaImage> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0;
  int height = 0;
  // Reads the size from the header alone, so the cap is applied before WebPDecodeRGBA allocates
  // its output.
  if (!WebPGetInfo(data, bytes.size(), &width, &height)) return Err("invalid WebP data");
  PAPYREL_CHECK(check_dimensions(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels));
  std::uint8_t* decoded = WebPDecodeRGBA(data, bytes.size(), &width, &height);
  if (decoded == nullptr) return Err("invalid WebP data");
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.assign(decoded, decoded + static_cast<std::size_t>(width) * height * 4);
  WebPFree(decoded);
  return image;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view b) {
  if (b.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return ImageFormat::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::Jpeg;
  if (b.rfind("GIF87a", 0) == 0 || b.rfind("GIF89a", 0) == 0) return ImageFormat::Gif;
  if (b.rfind("BM", 0) == 0) return ImageFormat::Bmp;
  // The explicit length of 4 is needed because the signatures contain a zero byte, where a plain
  // literal would end. The two forms are little-endian and big-endian files.
  if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are left out of the
  // comparison.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  return std::nullopt;
}

Result<RgbaImage> decode_image(std::string_view bytes, std::uint64_t max_pixels) {
  auto format = sniff_image_format(bytes);
  if (!format) return Err("unknown image format");
  // A picture within the cap can still be more than the machine has to give: a failure, not a crash.
  try {
    switch (*format) {
      case ImageFormat::Png: return decode_png(bytes, max_pixels);
      case ImageFormat::Jpeg: return decode_jpeg(bytes, max_pixels);
      case ImageFormat::Gif: return decode_gif(bytes, max_pixels);
      case ImageFormat::Bmp: return decode_bmp(bytes, max_pixels);
      case ImageFormat::Tiff: return decode_tiff(bytes, max_pixels);
      case ImageFormat::Webp: return decode_webp(bytes, max_pixels);
    }
  } catch (const std::bad_alloc&) {
    return Err("out of memory");
  } catch (const std::length_error&) {
    return Err("out of memory");
  }
  return Err("unknown image format");
}

Result<std::string> encode_png(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                               PngSpeed speed) {
  std::uint64_t row_bytes = 0;
  std::uint64_t total = 0;
  // The products are checked for overflow before the size is compared: 2^31 x 2^31 pixels need
  // 2^64 bytes, which would wrap to 0 and let a buffer of any length pass. Extra bytes at the end
  // are allowed.
  if (width == 0 || height == 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(width), 4ull, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, static_cast<std::uint64_t>(height), &total) || pixels.size() < total)
    return Err(ErrorCode::invalid_argument, "invalid image buffer");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  if (speed == PngSpeed::Fast) png.flags |= PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  std::string out;
  // The first call has no buffer and only reports the size needed; the second writes into a string
  // of that size. The picture is therefore compressed twice.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    out.resize(size);
    if (png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
      out.resize(size);
      return out;
    }
  }
  std::string message = png.message;
  png_image_free(&png);
  return Err(std::move(message));
}

}  // namespace papyrel::utils
