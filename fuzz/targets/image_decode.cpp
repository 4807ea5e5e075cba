// The one image decoder (PNG, JPEG, GIF, WebP, BMP, TIFF) with a small pixel limit, and the PNG
// encoder on what it decodes.
#include "fuzz_targets.h"
#include "utils/image.h"

namespace papyrel::fuzz {

int fuzz_image_decode(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  (void)utils::sniff_image_format(bytes);
  auto image = utils::decode_image(bytes, 4u << 20);
  if (image && image->width * static_cast<std::uint64_t>(image->height) <= (1u << 16))
    (void)utils::encode_png(*image, utils::PngSpeed::Fast);
  return 0;
}

}  // namespace papyrel::fuzz
