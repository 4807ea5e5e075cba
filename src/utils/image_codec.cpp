/*
 * Decodes PNG, JPEG and TIFF bytes into a DecodedImage and encodes such an image as PNG.
 * decode_image chooses the decoder by signature and runs it inside guarded, which turns failed
 * allocations into an error. PNG and TIFF give four channels and JPEG three, so users of the
 * pixels have to go by the channels field. The C libraries report errors through callbacks: those
 * for JPEG and for PNG writing jump back into the running function, while the TIFF one records a
 * message and returns. Cleanup is largely done by hand on each exit, so the order of allocation
 * and setjmp matters.
 */
#include "utils/image_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

namespace papyrel::utils {

namespace {

// Pixel buffers of huge images can exceed memory; that is a decoding failure, not a crash.
template <class F>
Result<DecodedImage> guarded(F&& decode) {
  // Exceptions other than these two pass through. The decoders release their library handles
  // before rethrowing, so only the message is left to do here.
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return Err("out of memory");
  } catch (const std::length_error&) {
    return Err("out of memory");
  }
}

Result<DecodedImage> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return Err(message);
  }
  // Replaces the file's own format, stored by the header step, before PNG_IMAGE_SIZE is used,
  // because that macro computes the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 4;
  try {
    out.pixels.resize(PNG_IMAGE_SIZE(image));
  } catch (...) {
    png_image_free(&image);
    throw;
  }
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Err(message);
  }
  return out;
}

struct JpegErrorManager {
  // Must stay the first member: jpeg_error_exit gets a pointer to this part and casts it to the
  // whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Has to leave by longjmp, since libjpeg does not expect its fatal error handler to return. The
// text is formatted first, while cinfo is still intact.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

Result<DecodedImage> decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpeg_error_exit;
  errors.base.emit_message = jpeg_quiet;
  // The buffer is allocated before the jump point so that no destructor is skipped by longjmp.
  DecodedImage out;
  out.channels = 3;
  // Covers errors up to the second setjmp, a stretch in which no pixel buffer exists yet.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Err(std::string(errors.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header, which picks a default, and starting decompression. Grayscale
  // and YCbCr are converted to RGB; libjpeg has no conversion from CMYK, so those files end in
  // jpeg_error_exit.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  const std::size_t stride = static_cast<std::size_t>(out.width) * 3;
  std::size_t size = stride * out.height;
  if (stride != 0 && size / stride != out.height) size = 0;
  std::uint8_t* pixels = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return Err("out of memory");
  }
  // From here on an error jumps back above: the malloc'd buffer must be released there too.
  if (setjmp(errors.jump)) {
    std::free(pixels);
    jpeg_destroy_decompress(&cinfo);
    return Err(std::string(errors.message));
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  try {
    // The copy can throw, and the malloc'd buffer has no owner that would free it. Until the copy
    // is done both buffers exist, so the peak is twice the size of the picture.
    out.pixels.assign(pixels, pixels + size);
  } catch (...) {
    std::free(pixels);
    throw;
  }
  std::free(pixels);
  return out;
}

struct TiffSource {
  std::string_view bytes;
  // May lie beyond the end after a seek; tiff_read then returns 0 bytes.
  toff_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* src = static_cast<TiffSource*>(handle);
  if (src->pos >= src->bytes.size()) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), src->bytes.size() - src->pos);
  std::memcpy(buffer, src->bytes.data() + src->pos, n);
  src->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* src = static_cast<TiffSource*>(handle);
  toff_t base = whence == SEEK_CUR ? src->pos : whence == SEEK_END ? src->bytes.size() : 0;
  src->pos = base + offset;
  return src->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
// Reports that mapping is not possible, so libtiff reads through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* src = static_cast<TiffSource*>(user);
  // Keeps the first error and ignores later ones; decode_tiff uses its own wording only if nothing
  // was recorded.
  if (src->error.empty()) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    src->error = buffer;
  }
  return 1;  // handled: keep libtiff from printing it
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<DecodedImage> decode_tiff(std::string_view bytes) {
  TiffSource src{bytes};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &src);
  TIFF* tif = TIFFClientOpenExt("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options);
  // The options are needed only for opening, so they can be freed at once, before the result is
  // tested. src, in contrast, must outlive tif, which keeps pointers to it.
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) return Err(src.error.empty() ? "cannot open TIFF" : src.error);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.channels = 4;
  std::vector<std::uint32_t> raster;
  // tif is a plain pointer, so it must be closed by hand if the raster cannot be allocated. The
  // later resize of out.pixels needs no such care, as the TIFF is closed by then.
  try {
    raster.resize(static_cast<std::size_t>(width) * height);
  } catch (...) {
    TIFFClose(tif);
    throw;
  }
  const int ok = TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return Err(src.error.empty() ? "cannot read TIFF image" : src.error);
  out.pixels.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t p = raster[i];
    // The macros extract the channels by shifting, which keeps the order R, G, B, A on any byte
    // order.
    out.pixels[i * 4] = static_cast<std::uint8_t>(TIFFGetR(p));
    out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  return out;
}

struct PngSink {
  // Points to the string owned by encode_png, which libpng reaches through its io pointer.
  std::string* out;
};

void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}
// An empty function rather than a null pointer, because for null libpng would install its default
// flush, which treats the io pointer as a FILE.
void png_flush_nothing(png_structp) {}

struct PngErrorState {
  std::jmp_buf jump;
  std::string message;
};

void png_error_to_state(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  // The text is copied into the state, which belongs to encode_png and outlives the jump. libpng
  // requires that this handler does not return.
  state->message = message;
  std::longjmp(state->jump, 1);
}
void png_warning_ignored(png_structp, png_const_charp) {}

}  // namespace

ImageFormat detect_image_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (bytes.starts_with("\xff\xd8\xff")) return ImageFormat::Jpeg;
  // The lengths are given explicitly because each signature contains a zero byte that would end a
  // plain literal.
  if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  return ImageFormat::Unknown;
}

Result<DecodedImage> decode_image(std::string_view bytes) {
  switch (detect_image_format(bytes)) {
    case ImageFormat::Png: return guarded([&] { return decode_png(bytes); });
    case ImageFormat::Jpeg: return guarded([&] { return decode_jpeg(bytes); });
    case ImageFormat::Tiff: return guarded([&] { return decode_tiff(bytes); });
    case ImageFormat::Unknown: break;
  }
  return Err("unsupported image format");
}

Result<std::string> encode_png(const DecodedImage& image, bool fast) {
  if (image.width == 0 || image.height == 0) return Err("image has no pixels");
  if (image.channels != 3 && image.channels != 4) return Err("unsupported channel count");
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
  // A longer buffer is accepted and its tail ignored. Rows must be packed without padding: a width
  // of 5 with 3 channels means 15 bytes a row.
  if (image.pixels.size() < stride * image.height) return Err("pixel buffer too small");

  std::string out;
  PngSink sink{&out};
  PngErrorState errors;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, png_error_to_state, png_warning_ignored);
  if (png == nullptr) return Err("cannot create PNG writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Err("cannot create PNG writer");
  }
  // Set before the calls that write, so that a libpng error lands here. out, sink and errors are
  // declared above it, so the jump skips no destructor; a partly written out is discarded.
  if (setjmp(errors.jump)) {
    png_destroy_write_struct(&png, &info);
    return Err(errors.message);
  }
  png_set_write_fn(png, &sink, png_write_to_string, png_flush_nothing);
  if (fast) {
    // Trades size for speed: the lowest deflate effort, and one fixed, cheap row filter so that
    // libpng does not have to try several on each row.
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  }
  png_set_IHDR(png, info, image.width, image.height, 8,
               image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are compressed one at a time and reach out through png_write_to_string, so the output
  // grows along the way and needs no size in advance.
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace papyrel::utils
