/*
 * Compresses 8-bit RGB or RGBA rows into an in-memory JPEG with libjpeg. `pixels` must hold width
 * * height * components bytes without row padding.
 */
#include "support/image_fixtures.h"

#include <cstdlib>

#include <jpeglib.h>

namespace papyrel::testing {

std::string encode_jpeg(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                        int components, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 4 ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Overrides the defaults, so it must follow jpeg_set_defaults. Sampling of 1 x 1 keeps colour at
  // full resolution.
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data()) +
                   static_cast<std::size_t>(cinfo.next_scanline) * width * static_cast<std::size_t>(components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing flushes the output and settles `buffer` and `size`, so they are read only
  // afterwards. The library allocated the buffer, and the caller has to free it.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace papyrel::testing
