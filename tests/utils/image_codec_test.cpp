/*
 * Checks the image codec by round trips and by damaged input. A computed RGB or RGBA pattern is
 * encoded to PNG by the codec, or to TIFF by libtiff directly, then decoded and compared byte for
 * byte. Decoded images have four channels, so RGB sources are widened with opaque alpha before the
 * comparison. Broken or inconsistent input must come back as an error.
 */
#include "utils/image_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include "support/temp_dir.h"

namespace papyrel::utils {
namespace {

// Since 251 is prime, the values repeat only after 251 bytes. The images here are smaller (7 x 5 x
// 3 is 105 bytes), so every byte is distinct and a swapped channel or shifted row shows up.
DecodedImage pattern(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  DecodedImage image{width, height, channels, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
  return image;
}

// The pattern as RGBA, which is how PNG and TIFF come back.
std::vector<std::uint8_t> as_rgba(const DecodedImage& rgb) {
  std::vector<std::uint8_t> out;
  // Steps one RGB pixel at a time, so the pixel count must be a multiple of three.
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    out.insert(out.end(), rgb.pixels.begin() + static_cast<std::ptrdiff_t>(i),
               rgb.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    out.push_back(255);
  }
  return out;
}

// Goes through a file in a temporary directory, which has to outlive the read at the end.
std::string tiff_of(const DecodedImage& rgb) {
  papyrel::testing::TempDir dir;
  const auto path = dir / "image.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, rgb.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rgb.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rgb.height);
  // Rows are packed without padding: at width 7, row 2 starts at byte 42. The cast is needed
  // because libtiff takes a non-const buffer.
  for (std::uint32_t y = 0; y < rgb.height; ++y)
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(rgb.pixels.data() + y * rgb.width * 3), y, 0);
  // Closing writes out the TIFF directory, so the file is complete only after this.
  TIFFClose(tif);
  return papyrel::testing::read_text(path);
}

TEST(ImageCodec, DecodesWhatItEncodesAndTiffLosslessly) {
  const DecodedImage rgb = pattern(7, 5, 3);
  const DecodedImage rgba = pattern(3, 4, 4);
  for (bool fast : {false, true}) {
    auto png = encode_png(rgb, fast);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(detect_image_format(*png), ImageFormat::Png);
    auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 7u);
    EXPECT_EQ(back->height, 5u);
    EXPECT_EQ(back->channels, 4u);
    EXPECT_EQ(back->pixels, as_rgba(rgb));
  }
  auto png = encode_png(rgba);
  ASSERT_TRUE(png);
  // The pattern's alpha varies, so this also shows that alpha is kept and colours are not scaled
  // by it.
  EXPECT_EQ(decode_image(*png)->pixels, rgba.pixels);

  const std::string tiff = tiff_of(rgb);
  EXPECT_EQ(detect_image_format(tiff), ImageFormat::Tiff);
  auto from_tiff = decode_image(tiff);
  ASSERT_TRUE(from_tiff) << from_tiff.error();
  EXPECT_EQ(from_tiff->width, 7u);
  EXPECT_EQ(from_tiff->pixels, as_rgba(rgb));
}

TEST(ImageCodec, RefusesWhatItCannotRead) {
  const std::string png = *encode_png(pattern(16, 16, 3));
  struct Case {
    std::string what;
    std::string bytes;
    std::string error_start;
  };
  // An empty error_start matches any message, leaving only the demand that there is one. The TIFF
  // header holds NUL bytes, so its length is given explicitly.
  for (const auto& c : std::vector<Case>{
           {"empty", "", "unsupported image format"},
           {"text", "GIF89a, not one of ours", "unsupported image format"},
           {"truncated PNG", png.substr(0, png.size() / 2), ""},
           {"PNG signature only", png.substr(0, 8), ""},
           {"JPEG marker only", "\xff\xd8\xff\xe0", ""},
           {"TIFF header only", std::string("II*\0\x08\0\0\0", 8), ""},
       }) {
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_FALSE(decoded.error().empty()) << c.what;
    EXPECT_TRUE(decoded.error().starts_with(c.error_start)) << c.what << ": " << decoded.error();
  }
  EXPECT_FALSE(encode_png(DecodedImage{0, 0, 3, {}}));
  // 4 x 4 x 3 needs 48 bytes and only 10 are there.
  EXPECT_FALSE(encode_png(DecodedImage{4, 4, 3, std::vector<std::uint8_t>(10)}));
}

}  // namespace
}  // namespace papyrel::utils
