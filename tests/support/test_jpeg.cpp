/*
 * Compresses raw pixel rows into a JPEG in memory with libjpeg, whose calls must keep this order:
 * error manager, create, destination, image description, defaults, start, rows, finish, destroy.
 */
#include "support/test_jpeg.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace papyrel::testing {

std::string encode_jpeg(const std::vector<std::uint8_t>& samples, std::uint32_t width, std::uint32_t height,
                        JpegInput input) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  switch (input) {
    case JpegInput::Grey: cinfo.input_components = 1; cinfo.in_color_space = JCS_GRAYSCALE; break;
    case JpegInput::Rgb: cinfo.input_components = 3; cinfo.in_color_space = JCS_RGB; break;
    case JpegInput::Cmyk: cinfo.input_components = 4; cinfo.in_color_space = JCS_CMYK; break;
    case JpegInput::Rgba: cinfo.input_components = 4; cinfo.in_color_space = JCS_EXT_RGBA; break;
  }
  // The defaults are derived from in_color_space, so the switch comes first; quality and sampling
  // come after, or they would be overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;  // no chroma subsampling
  jpeg_start_compress(&cinfo, TRUE);
  // Rows are packed without padding: an RGB image 10 pixels wide has a stride of 30, so row 2
  // starts at byte 60.
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The library sets out and size when compression finishes; the buffer is the caller's to free,
  // hence the copy first.
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

}  // namespace papyrel::testing
