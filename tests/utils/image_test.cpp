/*
 * Builds small images in memory, runs them through decode_image and compares the RGBA result with
 * the pixels they were made from. The JPEG, BMP, TIFF and WebP builders encode kPixels, while the
 * GIF ones draw palette frames of their own and let gif_write collect giflib's output in a string.
 * BMP bytes are laid down by hand, row order and palette included. Later tests cut or patch such
 * bytes to check refusals and the pixel cap, and send encode_png's output back through
 * decode_image.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gif_lib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "support/temp_dir.h"
#include "support/test_jpeg.h"
#include "utils/image.h"

namespace papyrel::utils {
namespace {

// A 3 x 2 test picture: red, green, blue / white, black, grey, all opaque.
const std::vector<std::uint8_t> kPixels = {
    255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,  //
    255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255,
};
// Must agree with kPixels: 3 * 2 * 4 = 24 bytes. The builders index it as (y * kWidth + x) * 4
// without a bounds check.
constexpr std::uint32_t kWidth = 3;
constexpr std::uint32_t kHeight = 2;

std::string jpeg_bytes() { return testing::encode_jpeg(kPixels, kWidth, kHeight, testing::JpegInput::Rgba); }

// UserData is the pointer given to EGifOpen, here the output string. Giflib takes a returned count
// other than size as a write error.
int gif_write(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  return size;
}

// Palette image with colour 3 transparent, drawn at (1, 0) on a 4 x 2 screen.
std::string gif_bytes() {
  // The GIF handle keeps this string's address, so it must stay in place until EGifCloseFile has
  // written the trailer.
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, 4, 2, 2, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 3;
  GifByteType ext[4];
  const std::size_t len = EGifGCBToExtension(&gcb, ext);
  // A graphics control block applies to the image that follows it, so it has to go out before the
  // image descriptor.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  EGifPutImageDesc(gif, 1, 0, 3, 2, false, nullptr);
  // With the frame at x = 1, row 0 puts red, green and blue in columns 1 to 3; row 1 has two
  // transparent pixels, then red in column 3.
  GifPixelType row0[3] = {0, 1, 2};
  GifPixelType row1[3] = {3, 3, 0};
  EGifPutLine(gif, row0, 3);
  EGifPutLine(gif, row1, 3);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// BMP fields are little-endian, so the low byte goes first: 24 becomes 0x18 0x00.
void put16(std::string& s, unsigned v) { s += static_cast<char>(v & 255), s += static_cast<char>(v >> 8); }
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 255);
}

// 24-bit bottom-up BMP of the test picture.
std::string bmp24_bytes() {
  const std::uint32_t stride = 12;  // 3 pixels * 3 bytes, padded to a multiple of 4
  std::string s = "BM";
  // File size: 14 bytes of file header, 40 of info header and two rows of 12 make 78.
  put32(s, 54 + stride * kHeight);
  put32(s, 0);
  put32(s, 54);
  put32(s, 40);
  put32(s, kWidth);
  put32(s, kHeight);
  put16(s, 1);
  put16(s, 24);
  // These 24 bytes complete the 40-byte info header; the first zero, the compression field, means
  // uncompressed.
  for (int i = 0; i < 6; ++i) put32(s, 0);
  // A positive height means the last row is stored first. The counter is signed so that it can
  // reach -1 and end the loop.
  for (int y = kHeight - 1; y >= 0; --y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = kPixels.data() + (y * kWidth + x) * 4;
      // BMP stores blue, green, red; alpha is dropped, so the decoder has to supply 255.
      s += static_cast<char>(p[2]), s += static_cast<char>(p[1]), s += static_cast<char>(p[0]);
      if (x + 1 == kWidth) s += std::string(stride - kWidth * 3, '\0');
    }
  return s;
}

// 8-bit top-down palette BMP: indexes 0..5 into a palette of the six colours.
std::string bmp8_bytes() {
  const std::uint32_t stride = 4;
  std::string s = "BM";
  put32(s, 54 + 6 * 4 + stride * kHeight);
  put32(s, 0);
  put32(s, 54 + 6 * 4);
  put32(s, 40);
  put32(s, kWidth);
  // A negative height marks the rows as top-down: -2 is written as its two's complement,
  // 0xFFFFFFFE.
  put32(s, static_cast<std::uint32_t>(-static_cast<std::int32_t>(kHeight)));
  put16(s, 1);
  put16(s, 8);
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  // Number of palette entries. Zero would mean all 256 for 8-bit pixels, which would not match the
  // pixel offset of 54 + 6 * 4 = 78.
  put32(s, 6);
  put32(s, 0);
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t* p = kPixels.data() + i * 4;
    s += static_cast<char>(p[2]), s += static_cast<char>(p[1]), s += static_cast<char>(p[0]), s += '\0';
  }
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) s += static_cast<char>(y * kWidth + x);
    // Pads the three index bytes to the stride of 4.
    s += '\0';
  }
  return s;
}

// LZW-compressed RGBA with associated alpha, or plain RGB (the alpha bytes dropped).
std::string tiff_bytes(int samples = 4) {
  // Libtiff writes to a path here, so the bytes take a detour through a file; dir stays in scope
  // until read_text has returned.
  testing::TempDir dir;
  const auto path = (dir.path() / "t.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Associated alpha means colours already multiplied by alpha. As every alpha in kPixels is 255,
  // the stored colours equal the originals and can be compared exactly.
  if (samples == 4) {
    std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  }
  std::vector<std::uint8_t> row(kWidth * samples);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < samples; ++c) row[x * samples + c] = kPixels[(y * kWidth + x) * 4 + c];
    TIFFWriteScanline(tif, row.data(), y, 0);
  }
  // Closing writes out buffered data and the image directory, so the file can be read back only
  // after this.
  TIFFClose(tif);
  return testing::read_text(path);
}

std::string webp_bytes() {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(kPixels.data(), kWidth, kHeight, kWidth * 4, &out);
  // The encoder allocated the buffer; the string copies it before WebPFree releases it.
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

// JPEG is lossy, so its bytes may differ by up to 12; the other formats must match exactly.
// Sources without alpha, the BMPs and the RGB TIFF, must come back with alpha 255.
TEST(ImageDecoder, EveryFormatGivesTheSamePixels) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    int tolerance;
  };
  const Case cases[] = {
      {"png", *encode_png(kPixels, kWidth, kHeight), ImageFormat::Png, 0},
      {"jpeg", jpeg_bytes(), ImageFormat::Jpeg, 12},
      {"bmp 24-bit bottom-up", bmp24_bytes(), ImageFormat::Bmp, 0},
      {"bmp 8-bit palette top-down", bmp8_bytes(), ImageFormat::Bmp, 0},
      {"tiff lzw", tiff_bytes(), ImageFormat::Tiff, 0},
      {"tiff rgb", tiff_bytes(3), ImageFormat::Tiff, 0},
      {"webp lossless", webp_bytes(), ImageFormat::Webp, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_image_format(c.bytes), c.format) << c.name;
    auto image = decode_image(c.bytes);
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, kWidth) << c.name;
    EXPECT_EQ(image->height, kHeight) << c.name;
    // Stops the test on a size mismatch, since the loop below indexes both buffers by kPixels'
    // size.
    ASSERT_EQ(image->pixels.size(), kPixels.size()) << c.name;
    for (std::size_t i = 0; i < kPixels.size(); ++i)
      EXPECT_NEAR(image->pixels[i], kPixels[i], c.tolerance) << c.name << " byte " << i;
  }
}

TEST(ImageDecoder, GifFrameIsPlacedOnItsScreenWithTransparency) {
  auto image = decode_image(gif_bytes());
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 4u);
  ASSERT_EQ(image->height, 2u);
  // Column 0 lies outside the frame and stays 0, 0, 0, 0, although the screen's background index 0
  // is red. Pixels of the transparent index are zero as well, not the palette's 9, 9, 9.
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,  //
      0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0,   255, 0, 0, 255,
  };
  EXPECT_EQ(image->pixels, expected);
}

// An interlaced frame arrives in four passes; each row lands where it belongs. A few bytes that
// declare a frame of 65535 x 65535 are refused before any raster is made for it.
TEST(ImageDecoder, GifInterlacedRowsAndOversizedFrames) {
  // Palette entry n has red 10 * n, so a pixel's red value tells which row it came from. With
  // rows_sent 0 only the headers and an empty raster remain.
  auto make = [](int width, int height, bool interlaced, int rows_sent) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    GifColorType colors[8] = {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {40, 0, 0}, {50, 0, 0}, {60, 0, 0}, {70, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(8, colors);
    EGifPutScreenDesc(gif, width, height, 3, 0, map);
    EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr);
    // Each row written is filled with the colour of the row it stands for.
    const int order[] = {0, 4, 2, 6, 1, 3, 5};
    for (int k = 0; k < rows_sent; ++k) {
      // Giflib writes lines in the order given, so the caller follows the passes: 0, then 4, then
      // 2 and 6, then 1, 3 and 5. The table fits a height of 7 only.
      const int row = interlaced ? order[k] : k;
      std::vector<GifPixelType> line(static_cast<std::size_t>(width), static_cast<GifPixelType>(row));
      EGifPutLine(gif, line.data(), width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
  };
  for (const bool interlaced : {false, true}) {
    auto image = decode_image(make(2, 7, interlaced, 7));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->height, 7u);
    // Looks at the red byte of each row's first pixel: row 3 starts at byte 3 * 2 * 4 = 24 and
    // must hold 30.
    for (std::uint32_t y = 0; y < 7; ++y) EXPECT_EQ(image->pixels[y * 2 * 4], 10 * y) << "row " << y << " interlaced " << interlaced;
  }
  std::string bomb = make(2, 7, false, 0);
  // Screen and frame both declared 65535 x 65535, with no rows behind them.
  bomb.replace(6, 4, std::string("\xff\xff\xff\xff", 4));
  // The first comma is the image descriptor's marker: no earlier header or palette byte has its
  // value, 44. Width and height follow the marker and two 16-bit offsets, hence + 5.
  const std::size_t descriptor = bomb.find(',');
  ASSERT_NE(descriptor, std::string::npos);
  bomb.replace(descriptor + 5, 4, std::string("\xff\xff\xff\xff", 4));
  auto refused = decode_image(bomb, 1u << 20);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("65535"), std::string::npos) << refused.error();
}

TEST(ImageDecoder, RefusesWhatIsNoImage) {
  const std::string png = *encode_png(kPixels, kWidth, kHeight);
  std::string huge_bmp = bmp24_bytes();
  huge_bmp.replace(18, 4, std::string("\xff\xff\x00\x00", 4));  // 65535 x 65535 declared
  huge_bmp.replace(22, 4, std::string("\xff\xff\x00\x00", 4));
  // An empty message accepts whatever non-empty error comes back. Strings holding NUL bytes are
  // given their length, as a plain literal would end at the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown image format"},
      {"hello world", "unknown image format"},
      {"data:image/png;base64,iVBOR", "unknown image format"},
      {png.substr(0, png.size() / 2), ""},
      {std::string("\xFF\xD8\xFF\xE0garbage", 11), ""},
      {"BM" + std::string(10, '\0'), "invalid BMP header"},
      {huge_bmp, "image too large: 65535x65535"},
      {std::string("II*\0", 4) + "junk", ""},
      {std::string("RIFF\x10\0\0\0WEBPjunk", 16), "invalid WebP data"},
      {"GIF89a\x01", ""},
      {png.substr(0, 8), ""},
      {std::string("\xFF\xD8\xFF\xE0", 4), ""},
      {std::string("II*\0\x08\0\0\0", 8), ""},
  };
  for (const auto& [bytes, message] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image) << bytes.substr(0, 12);
    EXPECT_FALSE(image.error().empty());
    if (!message.empty()) {
      EXPECT_EQ(image.error(), message);
    }
  }
}

// The caller's pixel cap holds for every format, before any pixel is decoded.
TEST(ImageDecoder, ACallersPixelCapRefusesLargerImages) {
  const std::pair<const char*, std::string> cases[] = {
      {"png", *encode_png(kPixels, kWidth, kHeight)}, {"jpeg", jpeg_bytes()}, {"gif", gif_bytes()},
      {"bmp", bmp24_bytes()},  {"tiff", tiff_bytes()},   {"webp", webp_bytes()},
  };
  for (const auto& [name, bytes] : cases) {
    // The uncapped decode supplies the size, as the GIF's 4 x 2 screen differs from the 3 x 2 of
    // the others.
    auto image = decode_image(bytes);
    ASSERT_TRUE(image) << name;
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    // The cap is inclusive: 6 pixels pass with a cap of 6 and are refused with 5.
    EXPECT_TRUE(decode_image(bytes, pixels)) << name;
    auto refused = decode_image(bytes, pixels - 1);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), fmt::format("image too large: {}x{}", image->width, image->height)) << name;
  }
}

TEST(ImageDecoder, PngRoundTripIsLosslessAtBothSpeeds) {
  // Enough varied pixels that the two deflate settings give different files.
  constexpr std::uint32_t w = 61;
  constexpr std::uint32_t h = 37;
  std::vector<std::uint8_t> pixels(w * h * 4);
  // The pattern varies alpha too: pixel 62 is 140, 177, 214, 0, so colour under full transparency
  // must survive the round trip.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
  std::string small;
  for (PngSpeed speed : {PngSpeed::Small, PngSpeed::Fast}) {
    auto png = encode_png(pixels, w, h, speed);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(sniff_image_format(*png), ImageFormat::Png);
    auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->pixels, pixels);
    // Small has to run first; otherwise Fast would be compared with an empty string and the check
    // would prove nothing.
    if (speed == PngSpeed::Small) small = *png;
    else EXPECT_NE(*png, small);
  }
}

TEST(ImageDecoder, PngEncodingChecksItsBuffer) {
  // One byte short of the 24 that 3 x 2 needs.
  EXPECT_EQ(encode_png(std::vector<std::uint8_t>(23), kWidth, kHeight).error(), "invalid image buffer");
  // In 32-bit arithmetic this width * height * 4 wraps to 4, exactly the buffer's size, so the
  // check must not rely on such a product.
  EXPECT_EQ(encode_png(std::vector<std::uint8_t>(4), 0xFFFFFFFFu, 0xFFFFFFFFu).error(), "invalid image buffer");
  EXPECT_EQ(encode_png(RgbaImage{}).error(), "invalid image buffer");
}

}  // namespace
}  // namespace papyrel::utils
