/*
 * Turns a TIFF image held in memory into a PNG held in a string, using libtiff to decode and
 * libpng to encode. convert_tiff_to_png() wraps the input in a MemoryFile, which libtiff reads
 * through the callbacks and which also collects the first error message. The whole image is
 * decoded into one raster of 32-bit pixels, after its dimensions have been checked against the
 * pixel limit. encode_rgba_png() then writes that raster row by row, with libpng appending its
 * output to the result string.
 */
#include "commands/docx_read/tiff_png.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <tiffio.h>

namespace papyrel::commands::docx_read {

namespace {

// libtiff reads the image from memory through these callbacks.
struct MemoryFile {
  // A view only: the caller's bytes must outlive the open TIFF handle.
  std::string_view bytes;
  toff_t offset = 0;
  std::string error;
};

// Returns fewer bytes than asked near the end and 0 at or past it. With 100 bytes and the offset
// at 90, a request for 20 copies 10.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (size <= 0 || file->offset >= file->bytes.size()) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), file->bytes.size() - file->offset);
  std::memcpy(buffer, file->bytes.data() + file->offset, n);
  file->offset += n;
  return static_cast<tmsize_t>(n);
}

// The image is opened for reading, so any write is answered as a failure.
tmsize_t memory_write(thandle_t, void*, tmsize_t) { return -1; }

// SEEK_SET keeps a base of 0. The offset may land past the end; memory_read then returns 0.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = file->offset;
  if (whence == SEEK_END) base = file->bytes.size();
  file->offset = base + offset;
  return file->offset;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Returning 0 tells libtiff that no mapping is available, so it uses memory_read.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// Keeps the first message only, since later ones are often consequences of it; text beyond 511
// characters is cut.
int keep_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* file = static_cast<MemoryFile*>(user_data);
  if (file->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    file->error = module ? std::string(module) + ": " + text : std::string(text);
  }
  // A nonzero result marks the message as handled, so libtiff does not pass it on to its global
  // handler.
  return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
void flush_png(png_structp) {}

Result<std::string> encode_rgba_png(const std::vector<std::uint32_t>& raster, std::uint32_t width,
                                    std::uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Err("PNG encoder could not start");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Err("PNG encoder could not start");
  }
  std::string out;
  // Built before setjmp, like out, so that a jump back does not skip their destructors.
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 4);
  // libpng reports an error by jumping back here, where setjmp then returns nonzero; every libpng
  // call below relies on this.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Err("PNG encoding failed");
  }
  png_set_write_fn(png, &out, append_png_bytes, flush_png);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t* pixels = raster.data() + static_cast<std::size_t>(y) * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      // libtiff packs red in the lowest byte: 0xFF112233 gives R 0x33, G 0x22, B 0x11, A 0xFF.
      // Writing bytes one by one keeps the PNG order independent of the machine's byte order.
      const std::uint32_t p = pixels[x];
      row[x * 4 + 0] = static_cast<png_byte>(TIFFGetR(p));
      row[x * 4 + 1] = static_cast<png_byte>(TIFFGetG(p));
      row[x * 4 + 2] = static_cast<png_byte>(TIFFGetB(p));
      row[x * 4 + 3] = static_cast<png_byte>(TIFFGetA(p));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Result<std::string> convert_tiff_to_png(std::string_view tiff_bytes) {
  // Declared before the handle so that it is destroyed after it; TIFFClose may still use the
  // callbacks.
  MemoryFile file{tiff_bytes};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return Err("TIFF decoder could not start");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
  // Limits any single allocation inside libtiff to the size of the largest accepted raster, four
  // bytes per pixel.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(MAX_TIFF_PIXELS * 4));
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image.tif", "rm", &file, memory_read, memory_write,
                                                          memory_seek, memory_close, memory_size, memory_map,
                                                          memory_unmap, options.get()));
  if (!tif) return Err(file.error.empty() ? "not a TIFF image" : file.error);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0)
    return Err("TIFF image has no size");
  // Multiplied in 64 bits, as 65536 x 65536 would wrap to 0 in 32. The check must come before the
  // raster is allocated.
  if (static_cast<std::uint64_t>(width) * height > MAX_TIFF_PIXELS)
    return Errf("TIFF image of {}x{} pixels is too large", width, height);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  // Top-left orientation makes row 0 the top row, the order in which the PNG is written. The last
  // argument, 0, asks libtiff to carry on after a read error.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return Err(file.error.empty() ? "TIFF image could not be decoded" : file.error);
  return encode_rgba_png(raster, width, height);
}

}  // namespace papyrel::commands::docx_read
