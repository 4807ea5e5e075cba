/*
 * Sniffs the format first, so other data gets a plain error before decoding, then decodes under
 * the pixel cap.
 */
#include "docx/import/tiff_png.h"

#include "utils/image.h"

namespace papyrel::docx {

Result<std::string> convert_tiff_to_png(std::string_view tiff_bytes) {
  if (utils::sniff_image_format(tiff_bytes) != utils::ImageFormat::Tiff) return Err("not a TIFF image");
  PAPYREL_TRY(auto image, utils::decode_image(tiff_bytes, MAX_TIFF_PIXELS));
  return utils::encode_png(image);
}

}  // namespace papyrel::docx
