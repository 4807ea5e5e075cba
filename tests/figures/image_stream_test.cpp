/*
 * Checks how PDF image streams become samples and PNG files: reading filters, colour space and
 * Decode entries, inflating and undoing predictors within size limits, then writing raw, JPEG and
 * fax images. The dictionaries are built in memory and the encoded bytes are handed over as
 * arguments, with a small object map standing behind the references. Most error cases compare the
 * exact text, so rewording a message in the decoder breaks them.
 */
#include "figures/image_stream.h"

#include <map>

#include <gtest/gtest.h>

#include "figures/image_fixtures.h"
#include "support/deflate.h"
#include "support/raw_pdf.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/image.h"

namespace papyrel::figures {
namespace {

using O = PdfObject;
namespace fs = std::filesystem;

// Objects by number, for dictionaries that refer to other objects.
class MapSource : public PdfObjectSource {
 public:
  // Tests fill this map directly. Lookups use the object number alone and ignore the generation;
  // an absent number gives nullopt, like a dangling reference.
  std::map<std::uint32_t, PdfObject> objects;
  std::vector<std::pair<std::uint32_t, PdfObjectId>> pages() const override { return {}; }
  std::optional<PdfObject> fetch(PdfObjectId id) const override {
    auto it = objects.find(id.number);
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }
  // Stream bytes are passed to the decoder as an argument, so a decoder that tried to load them
  // through the source would fail here.
  Result<std::string> raw_stream(PdfObjectId) const override { return Err("no streams"); }
  Result<std::string> page_content(PdfObjectId) const override { return Err("no pages"); }
};

// Only the kind turns a dictionary into a stream; it carries no data.
O stream(std::vector<PdfDictEntry> entries) {
  O s = O::dictionary(std::move(entries));
  s.kind = O::Kind::Stream;
  return s;
}

O ints(std::initializer_list<double> values) {
  std::vector<O> items;
  // Whole numbers become Integer objects and the others Real, so one list such as 0, 1, 0.5
  // exercises both number kinds.
  for (double v : values)
    items.push_back(v == static_cast<std::int64_t>(v) ? O::integer_value(static_cast<std::int64_t>(v)) : O::real_value(v));
  return O::array(std::move(items));
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ImageStream, FilterNamesAndTests) {
  struct Case {
    O filter;
    std::vector<std::string> names;
    bool dct, flate, ccitt;
  };
  // Names come back as written, without expanding the short forms. The integer inside the array is
  // skipped and the names around it are kept. A reference isn't followed, so it yields no names.
  const std::vector<Case> cases = {
      {O::name("DCTDecode"), {"DCTDecode"}, true, false, false},
      {O::name("DCT"), {"DCT"}, true, false, false},
      {O::name("Fl"), {"Fl"}, false, true, false},
      {O::array({O::name("FlateDecode"), O::integer_value(3), O::name("CCITTFaxDecode")}),
       {"FlateDecode", "CCITTFaxDecode"}, false, true, true},
      {O::name("CCF"), {"CCF"}, false, false, false},  // no short form for fax data
      {O::reference(4), {}, false, false, false},
      {O::null(), {}, false, false, false},
  };
  for (const auto& c : cases) {
    const auto names = stream_filter_names(stream({{"Filter", c.filter}}));
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(has_dct_filter(names), c.dct);
    EXPECT_EQ(has_flate_filter(names), c.flate);
    EXPECT_EQ(has_ccitt_filter(names), c.ccitt);
  }
  EXPECT_TRUE(stream_filter_names(stream({})).empty());
}

TEST(ImageStream, ColourSpaceComponents) {
  // Only the plain device names, alone or as the first element of an array, decide the count;
  // whatever else is given, or nothing at all, falls back to 3.
  const std::vector<std::pair<std::optional<O>, int>> cases = {
      {O::name("DeviceGray"), 1},
      {O::name("DeviceCMYK"), 4},
      {O::name("DeviceRGB"), 3},
      {O::array({O::name("DeviceCMYK")}), 4},
      {O::array({O::name("DeviceGray")}), 1},
      {O::array({O::name("ICCBased"), O::reference(7)}), 3},  // whatever its N
      {O::array({O::name("Indexed"), O::name("DeviceRGB"), O::integer_value(255), O::string_value("x")}), 3},
      {O::array({O::name("Separation"), O::name("Black"), O::name("DeviceGray"), O::reference(8)}), 3},
      {O::array({O::name("Lab")}), 3},
      {O::reference(9), 3},
      {O::array({}), 3},
      {std::nullopt, 3},
  };
  for (const auto& [space, expected] : cases) {
    std::vector<PdfDictEntry> entries;
    // Without a value the entry is left out altogether, which tests a missing key rather than a
    // null one.
    if (space) entries.push_back({"ColorSpace", *space});
    EXPECT_EQ(color_space_components(stream(entries)), expected);
  }
}

TEST(ImageStream, DecodeRanges) {
  struct Case {
    O decode;
    int components;
    std::optional<DecodeRanges> expected;
  };
  // A single pair is repeated for each component, but two pairs for three components are refused.
  // Elements are paired by position before they are checked: 0 with the name is dropped, and 1
  // with 0 survives as a pair.
  const std::vector<Case> cases = {
      {ints({1, 0}), 1, DecodeRanges{{1, 0}}},
      {ints({1, 0}), 3, DecodeRanges{{1, 0}, {1, 0}, {1, 0}}},
      {ints({0, 1, 1, 0, 0, 0.5}), 3, DecodeRanges{{0, 1}, {1, 0}, {0, 0.5f}}},
      {ints({0, 1, 0, 1}), 3, std::nullopt},
      {ints({0, 1, 0}), 1, DecodeRanges{{0, 1}}},  // a last single element is ignored
      {O::array({O::integer_value(0), O::name("x"), O::integer_value(1), O::integer_value(0)}), 1,
       DecodeRanges{{1, 0}}},  // the pair holding a name is skipped
      {ints({0}), 1, std::nullopt},
      {O::name("Decode"), 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_decode_ranges(stream({{"Decode", c.decode}}), c.components), c.expected);
  EXPECT_EQ(read_decode_ranges(stream({}), 1), std::nullopt);
}

TEST(ImageStream, ApplyDecodeRanges) {
  struct Case {
    std::vector<std::uint8_t> in;
    int components;
    DecodeRanges ranges;
    std::vector<std::uint8_t> out;
  };
  // A sample v becomes 255 × (lo + v / 255 × (hi - lo)). With (1, 0), 10 turns into 245; with (0,
  // 0.5), 51 gives 0.2 × 0.5 × 255 = 25.5. Ranges belong to channels, so in the three-component
  // rows each sample uses the pair at its position within the pixel.
  const std::vector<Case> cases = {
      {{0, 10, 255}, 1, {{1, 0}}, {255, 245, 0}},
      {{0, 10, 255}, 1, {{0, 1}}, {0, 10, 255}},
      {{0, 10, 255}, 1, {{0.00005f, 1.00005f}}, {0, 10, 255}},  // within 0.0001 of (0, 1)
      {{0, 100, 200, 255, 0, 0}, 3, {{1, 0}, {1, 0}, {1, 0}}, {255, 155, 55, 0, 255, 255}},
      {{0, 100, 200}, 3, {{0, 1}, {1, 0}, {0, 2}}, {0, 155, 255}},  // clamped above 1
      {{51}, 1, {{0, 0.5f}}, {26}},                                 // 25.5 rounds away from zero
  };
  for (const auto& c : cases) {
    // The ranges are applied in place, so each case works on a copy.
    auto samples = c.in;
    apply_decode_ranges(samples, c.components, c.ranges);
    EXPECT_EQ(samples, c.out);
  }
}

TEST(ImageStream, StreamSizeAndFilterChains) {
  MapSource source;
  const std::string limit(kMaxImageStreamBytes, 'a');
  // The limit is inclusive: exactly kMaxImageStreamBytes passes, and one byte more is refused.
  EXPECT_TRUE(decode_image_stream(source, stream({}), limit, 3, 8, {}, {}));
  EXPECT_EQ(decode_image_stream(source, stream({}), limit + "a", 3, 8, {}, {}).error(), "stream too large");

  struct Case {
    O filter;
    std::optional<std::string> error;
  };
  // Any second filter beside DCT is refused, even another DCT. A lone DCT or CCITT stream succeeds
  // but comes back still encoded, as the unchanged bytes below show; their decoders are called
  // separately.
  const std::vector<Case> cases = {
      {O::array({O::name("FlateDecode"), O::name("DCTDecode")}), "unsupported filter chain"},
      {O::array({O::name("DCTDecode"), O::name("DCTDecode")}), "unsupported filter chain"},
      {O::name("LZWDecode"), "unsupported filter chain"},
      {O::name("RunLengthDecode"), "unsupported filter chain"},
      {O::name("JBIG2Decode"), "unsupported filter chain"},
      {O::name("JPXDecode"), "unsupported filter chain"},
      {O::name("DCTDecode"), std::nullopt},
      {O::name("CCITTFaxDecode"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = decode_image_stream(source, stream({{"Filter", c.filter}}), "raw bytes", 3, 8, {}, {});
    if (c.error) {
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, bytes_of("raw bytes"));
    }
  }
  auto corrupt = decode_image_stream(source, stream({{"Filter", O::name("FlateDecode")}}), "not zlib", 3, 8, {}, {});
  ASSERT_FALSE(corrupt);
  // Only the prefix is fixed, since the rest of the message describes what went wrong with the
  // data.
  EXPECT_EQ(corrupt.error().rfind("zlib: ", 0), 0u) << corrupt.error();
}

TEST(ImageStream, PredictorsUndoneOrRefused) {
  // 100 pixels of three colours per row, 4 rows, every byte different from its neighbours.
  std::vector<std::uint8_t> pixels(300 * 4);
  // The i / 7 term keeps the rows from being plain repeats of a simple step, so a predictor that
  // reads the wrong neighbour shows up in the comparison.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xff);
  MapSource source;
  // Same values as `png_parms` below, reached through a reference.
  source.objects[12] = O::dictionary({{"Predictor", O::integer_value(12)}, {"Colors", O::integer_value(3)},
                                      {"Columns", O::integer_value(100)}});
  auto parms = [](std::vector<PdfDictEntry> e) { return O::dictionary(std::move(e)); };
  const O png_parms = parms({{"Predictor", O::integer_value(12)}, {"Colors", O::integer_value(3)},
                             {"Columns", O::integer_value(100)}});

  // Every PNG filter type, with the parameters given directly, by reference, in an array after a
  // null, and under "DP".
  for (int type = 0; type <= 4; ++type) {
    // The parameters say Predictor 12 for every type, so decoding has to follow the filter byte at
    // the start of each row, not the predictor number.
    const std::string encoded = png_predict(pixels, 300, 3, type);
    // Each row is 300 bytes of pixels and one filter byte.
    ASSERT_EQ(encoded.size(), 301u * 4);
    const std::string z = testing::deflate_bytes(encoded);
    for (const O& where : {png_parms, O::reference(12), O::array({O::null(), png_parms})}) {
      // A pair such as {true, 100} is a known width or height; an empty one means the size is
      // unknown.
      auto out = decode_image_stream(source, stream({{"Filter", O::name("FlateDecode")}, {"DecodeParms", where}}), z, 3,
                                     8, {true, 100}, {true, 4});
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, pixels) << "type " << type;
    }
    auto dp = decode_image_stream(source, stream({{"Filter", O::name("Fl")}, {"DP", png_parms}}), z, 3, 8,
                                  {true, 100}, {true, 4});
    ASSERT_TRUE(dp) << dp.error();
    EXPECT_EQ(*dp, pixels);
  }
  // "DP" is looked at only when "DecodeParms" is missing.
  {
    // These bytes have no filter bytes. An unusable DecodeParms still hides "DP", so they must
    // come back as they are; applying the PNG parameters would fail, as 1200 isn't a multiple of
    // 301.
    const std::string z = testing::deflate_bytes(std::string(pixels.begin(), pixels.end()));
    auto out = decode_image_stream(
        source, stream({{"Filter", O::name("FlateDecode")}, {"DecodeParms", O::integer_value(1)}, {"DP", png_parms}}),
        z, 3, 8, {true, 100}, {true, 4});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, pixels);
  }

  // TIFF predictor: byte i += byte i - Colors within each row.
  {
    std::vector<std::uint8_t> diff(pixels.size());
    // The first pixel of each row is stored as it is, and the later bytes as the difference modulo
    // 256 from the same colour one pixel to the left. TIFF rows have no filter byte, so the length
    // stays 1200.
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t i = 0; i < 300; ++i)
        diff[r * 300 + i] = static_cast<std::uint8_t>(pixels[r * 300 + i] - (i >= 3 ? pixels[r * 300 + i - 3] : 0));
    const O tiff = parms({{"Predictor", O::integer_value(2)}, {"Colors", O::integer_value(3)},
                          {"Columns", O::integer_value(100)}});
    auto out = decode_image_stream(source, stream({{"Filter", O::name("FlateDecode")}, {"DecodeParms", tiff}}),
                                   testing::deflate_bytes(std::string(diff.begin(), diff.end())), 3, 8, {true, 100},
                                   {true, 4});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, pixels);
  }

  struct Refusal {
    std::vector<PdfDictEntry> parms;
    std::string inflated;
    std::string error;
  };
  std::string bad_type = png_predict(pixels, 300, 3, 1);
  // Rows are 301 bytes long, so index 301 is the filter byte of the second row. The first row is
  // valid and the bad type is met only after it.
  bad_type[301] = 5;
  // Payloads must be whole rows: 25 isn't a multiple of 10, and 21 is one short of two encoded
  // rows of 11. The overflow case needs 2^27 × 4 × 8 = 2^32 bits a row, just past what 32 bits
  // hold. Where Columns is missing the image width is unknown as well, yet the unsupported bit
  // depth or predictor is what gets reported.
  const std::vector<Refusal> refusals = {
      {{{"Predictor", O::integer_value(12)}, {"Colors", O::integer_value(3)}, {"Columns", O::integer_value(100)}},
       bad_type,
       "unsupported PNG predictor filter 5"},
      {{{"Predictor", O::integer_value(2)}, {"Columns", O::integer_value(10)}, {"Colors", O::integer_value(1)}},
       std::string(25, 'x'),
       "invalid TIFF predictor payload len=25 row_len=10"},
      {{{"Predictor", O::integer_value(10)}, {"BitsPerComponent", O::integer_value(1)}},
       std::string(10, 'x'),
       "unsupported PNG predictor bits_per_component 1"},
      {{{"Predictor", O::integer_value(2)}, {"BitsPerComponent", O::integer_value(16)}},
       std::string(10, 'x'),
       "unsupported TIFF predictor bits_per_component 16"},
      {{{"Predictor", O::integer_value(15)}, {"Columns", O::integer_value(10)}, {"Colors", O::integer_value(1)}},
       std::string(21, 'x'),
       "invalid PNG predictor payload len=21 encoded_row_len=11"},
      {{{"Predictor", O::integer_value(11)}, {"Columns", O::integer_value(1 << 27)}, {"Colors", O::integer_value(4)}},
       std::string(10, 'x'),
       "row byte calculation overflow"},
      {{{"Predictor", O::integer_value(7)}}, std::string(10, 'x'), "unsupported predictor 7"},
  };
  for (const auto& r : refusals) {
    auto out = decode_image_stream(source,
                                   stream({{"Filter", O::name("FlateDecode")}, {"DecodeParms", O::dictionary(r.parms)}}),
                                   testing::deflate_bytes(r.inflated), 1, 8, {}, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), r.error);
  }
  // Columns default to the image's width, Colors to its components.
  {
    // Only the predictor is given, so the row length of 300 has to come from the width of 100 and
    // the 3 components passed in. With one component a row would be 101 bytes and the result
    // wrong.
    const std::string encoded = png_predict(pixels, 300, 3, 4);
    auto out = decode_image_stream(
        source, stream({{"Filter", O::name("FlateDecode")}, {"DecodeParms", parms({{"Predictor", O::integer_value(10)}})}}),
        testing::deflate_bytes(encoded), 3, 8, {true, 100}, {true, 4});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, pixels);
  }
}

TEST(ImageStream, FlateBombRefusedWithinItsCap) {
  MapSource source;
  // 256 MiB of zeros in about a megabyte, declared as a 100 x 100 grey image.
  const std::string bomb = testing::deflate_zeros(256ull << 20, 1);
  ASSERT_LT(bomb.size(), 2u << 20);
  // Each row counts 100 sample bytes and one filter byte. That makes 10100, plus a quarter, 2525,
  // plus 65536: 78161 bytes in all, far below the 256 MiB the data would inflate to.
  const std::uint64_t cap = flate_output_cap({true, 100}, {true, 100}, 1, 8, nullptr);
  EXPECT_EQ(cap, 100u * 101u + 100u * 101u / 4 + 65536u);
  auto out = decode_image_stream(source, stream({{"Filter", O::name("FlateDecode")}}), bomb, 1, 8, {true, 100},
                                 {true, 100});
  ASSERT_FALSE(out);
  // The error names the cap, which shows that the limit derived from the declared size was applied
  // and not the fixed one.
  EXPECT_EQ(out.error(), fmt::format("zlib: decoded size exceeds {} bytes", cap));

  // Without a known size the fixed cap applies; an honest image of its declared size passes.
  auto unknown = decode_image_stream(source, stream({{"Filter", O::name("FlateDecode")}}), bomb, 1, 8, {}, {});
  // With neither width nor height known, the cap is 64 MiB, still a quarter of what the bomb
  // holds.
  EXPECT_EQ(unknown.error(), fmt::format("zlib: decoded size exceeds {} bytes", 64u << 20));
  auto honest = decode_image_stream(source, stream({{"Filter", O::name("FlateDecode")}}),
                                    testing::deflate_zeros(100 * 100, 1), 1, 8, {true, 100}, {true, 100});
  ASSERT_TRUE(honest) << honest.error();
  EXPECT_EQ(honest->size(), 10000u);
  // The parameters' rows count when they are wider than the image's.
  const O wide = O::dictionary({{"Predictor", O::integer_value(12)}, {"Colors", O::integer_value(4)},
                                {"Columns", O::integer_value(400)}});
  // A row is 400 × 4 + 1 = 1601 bytes here against 101 for the image itself, which gives 16010 +
  // 4002 + 65536 = 85548.
  EXPECT_EQ(flate_output_cap({true, 100}, {true, 10}, 1, 8, &wide), 10u * 1601u + 10u * 1601u / 4 + 65536u);
}

class PngFiles : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  utils::RgbaImage read_png(const fs::path& path) {
    auto bytes = utils::read_file(path);
    EXPECT_TRUE(bytes) << bytes.error();
    auto image = utils::decode_image(*bytes);
    EXPECT_TRUE(image) << image.error();
    // An unreadable file is reported by the checks above and gives an empty image, so callers
    // assert the width before they look at pixels.
    return image ? *image : utils::RgbaImage{};
  }
  static std::array<int, 3> rgb_at(const utils::RgbaImage& image, std::size_t x, std::size_t y) {
    // Pixels are four bytes each and alpha is left out of the result. For a width of 40, (20, 5)
    // starts at byte (5 × 40 + 20) × 4 = 880. Coordinates aren't checked.
    const std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

TEST_F(PngFiles, RawSamplesOfEachComponentCount) {
  struct Case {
    int components;
    std::vector<std::uint8_t> samples;  // 2 x 1 pixels
    std::array<int, 3> first, second;
  };
  // In the last row full cyan removes only red, and 128 of magenta leaves 255 - 128 = 127 of
  // green.
  const std::vector<Case> cases = {
      {1, {0, 200}, {0, 0, 0}, {200, 200, 200}},
      {3, {10, 20, 30, 250, 240, 230}, {10, 20, 30}, {250, 240, 230}},
      // Raw CMYK inks are inverted before the product: no ink is white, full K is black.
      {4, {0, 0, 0, 0, 0, 0, 0, 255}, {255, 255, 255}, {0, 0, 0}},
      {4, {255, 0, 0, 0, 0, 128, 0, 0}, {0, 255, 255}, {255, 127, 255}},
  };
  for (const auto& c : cases) {
    const fs::path path = tmp_ / fmt::format("raw{}.png", c.components);
    ASSERT_TRUE(write_raw_png(path, c.samples, 2, 1, c.components));
    const auto image = read_png(path);
    ASSERT_EQ(image.width, 2u);
    ASSERT_EQ(image.height, 1u);
    EXPECT_EQ(rgb_at(image, 0, 0), c.first) << c.components;
    EXPECT_EQ(rgb_at(image, 1, 0), c.second) << c.components;
  }
  // An indexed image counts as three components, so its one byte a pixel is too short.
  EXPECT_EQ(write_raw_png(tmp_ / "indexed.png", std::vector<std::uint8_t>(20, 1), 5, 4, 3).error(),
            "raw size 20 < expected 60");
  EXPECT_EQ(write_raw_png(tmp_ / "two.png", std::vector<std::uint8_t>(8, 1), 2, 2, 2).error(), "unsupported components 2");
  // Four times the pixel count doesn't fit in 64 bits, so the expected size stops at the largest
  // value instead of wrapping round.
  EXPECT_EQ(write_raw_png(tmp_ / "huge.png", {}, 0xffffffffu, 0xffffffffu, 4).error(),
            fmt::format("raw size 0 < expected {}", UINT64_MAX));
  // The parent directory doesn't exist and isn't created, so the write fails.
  EXPECT_FALSE(write_raw_png(tmp_ / "missing" / "dir.png", {0}, 1, 1, 1));
}

TEST_F(PngFiles, JpegDecodedAndReencoded) {
  struct Case {
    int components;
    std::optional<DecodeRanges> ranges;
    std::array<int, 3> white_area;  // the picture's background pixel after decoding
  };
  // The identity ranges in the last row have to leave the colours alone, the same as no ranges at
  // all.
  const std::vector<Case> cases = {
      {1, std::nullopt, {255, 255, 255}},
      {1, DecodeRanges{{1, 0}}, {0, 0, 0}},  // Decode [1 0] inverts grey
      {3, std::nullopt, {255, 255, 255}},
      {3, DecodeRanges{{0, 1}, {0, 1}, {0, 1}}, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    const auto picture = test_picture(40, 30, c.components);
    const std::string jpeg = encode_jpeg(picture, 40, 30, c.components);
    const fs::path path = tmp_ / "j.png";
    auto size = save_decoded_jpeg(path, jpeg, {}, {}, c.ranges);
    ASSERT_TRUE(size) << size.error();
    // No dictionary size was passed, so the JPEG's own 40 × 30 is reported.
    EXPECT_EQ(*size, std::make_pair(40u, 30u));
    const auto image = read_png(path);
    ASSERT_EQ(image.width, 40u);
    const auto px = rgb_at(image, 20, 5);
    // JPEG is lossy, so colours are compared within 3 levels.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.white_area[k], 3) << c.components;
    const auto ink = rgb_at(image, 0, 0);  // the frame
    // The frame is 20 on white, or about 235 on black once inverted, so the contrast holds in both
    // directions and shows that the picture itself survived.
    EXPECT_GT(std::abs(ink[0] - px[0]), 100);
  }
  // The JPEG's own CMYK values multiply without inversion: (0, 0, 0, 0) is black.
  {
    // The same zeros passed as raw CMYK samples give white in write_raw_png, so the two paths
    // mustn't share one conversion.
    const std::vector<std::uint8_t> cmyk(16 * 16 * 4, 0);
    auto size = save_decoded_jpeg(tmp_ / "cmyk.png", encode_jpeg(cmyk, 16, 16, 4), {}, {}, std::nullopt);
    ASSERT_TRUE(size) << size.error();
    const auto px = rgb_at(read_png(tmp_ / "cmyk.png"), 8, 8);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], 0, 2);
  }
  // Reported at the dictionary's size, written at the JPEG's.
  {
    const auto picture = test_picture(40, 30, 3);
    auto size = save_decoded_jpeg(tmp_ / "size.png", encode_jpeg(picture, 40, 30, 3), {true, 800},
                                  {true, 600}, std::nullopt);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, std::make_pair(800u, 600u));
    // The dictionary's 800 × 600 changes only the reported size; the picture isn't scaled.
    EXPECT_EQ(read_png(tmp_ / "size.png").width, 40u);
  }
  // A twelve-bit grey frame header; damaged data; Decode pairs fewer than the channels.
  const std::string twelve_bit("\xFF\xD8\xFF\xC0\x00\x0B\x0C\x00\x10\x00\x10\x01\x01\x11\x00", 15);
  // The string above is built with an explicit length because it contains zero bytes, which would
  // end a plain C string early. It stops after the frame header, so the pixel format has to be
  // refused before any picture data is looked at.
  EXPECT_EQ(save_decoded_jpeg(tmp_ / "l16.png", twelve_bit, {}, {}, std::nullopt).error(),
            "unsupported jpeg pixel format L16");
  auto broken = save_decoded_jpeg(tmp_ / "broken.png", "\xFF\xD8garbage", {}, {}, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("decode jpeg: ", 0), 0u) << broken.error();
  const auto rgb = encode_jpeg(test_picture(8, 8, 3), 8, 8, 3);
  // One pair isn't spread over three channels here; read_decode_ranges does that earlier, so this
  // function expects a pair for each channel.
  EXPECT_FALSE(save_decoded_jpeg(tmp_ / "pairs.png", rgb, {}, {}, DecodeRanges{{1, 0}}));
}

TEST_F(PngFiles, CcittGroup4ThenGroup3) {
  const int w = 64, h = 24;
  // A checkerboard of 8 × 6 blocks crossed by a diagonal makes the rows differ, so lost or shifted
  // rows can't go unnoticed. Only 0 and 255 occur, because fax data has two levels.
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x / 8 + y / 6) % 2 == 0 || x == y) grey[static_cast<std::size_t>(y) * w + x] = 0;
  std::vector<std::uint8_t> inverted(grey.size());
  for (std::size_t i = 0; i < grey.size(); ++i) inverted[i] = static_cast<std::uint8_t>(255 - grey[i]);

  MapSource source;
  // Used by the cases that refer to object 5.
  source.objects[5] = O::dictionary({{"BlackIs1", O::boolean_value(true)}});
  struct Case {
    FaxScheme scheme;
    std::vector<PdfDictEntry> dict;
    const std::vector<std::uint8_t>* expected;
  };
  // The decoder isn't told the scheme, so it has to find out from the data. A K of 0 would
  // announce Group 3, yet the Group 4 data with it still decodes, so K isn't relied on. BlackIs1
  // swaps the two levels, and inside an array it has no effect, which is why that case expects the
  // plain picture.
  const std::vector<Case> cases = {
      {FaxScheme::Group4, {}, &grey},
      {FaxScheme::Group3Eol, {}, &grey},
      {FaxScheme::Group3NoEol, {}, &grey},
      {FaxScheme::Group4, {{"DecodeParms", O::dictionary({{"BlackIs1", O::boolean_value(true)}})}}, &inverted},
      {FaxScheme::Group3Eol, {{"DecodeParms", O::reference(5)}}, &inverted},
      // Only "DecodeParms" itself is read, never an array.
      {FaxScheme::Group4, {{"DecodeParms", O::array({O::reference(5)})}}, &grey},
      {FaxScheme::Group4, {{"DecodeParms", O::dictionary({{"K", O::integer_value(0)}})}}, &grey},
  };
  for (const auto& c : cases) {
    const std::string data = encode_ccitt(grey, w, h, c.scheme);
    // Width and height come from the caller, as the bare fax data carries neither.
    auto out = decode_ccitt_image(source, stream(c.dict), data, w, h);
    ASSERT_TRUE(out) << static_cast<int>(c.scheme);
    EXPECT_EQ(*out, *c.expected) << static_cast<int>(c.scheme);
  }
  const std::string g4 = encode_ccitt(grey, w, h, FaxScheme::Group4);
  // The data is valid here and only the width is out of range: 65536 is one more than 16 bits can
  // hold.
  EXPECT_FALSE(decode_ccitt_image(source, stream({}), g4, 65536, h));
  // Bytes that fit neither scheme must give a failure, not a blank picture.
  EXPECT_FALSE(decode_ccitt_image(source, stream({}), "\x01\x02\x03garbage", w, h));
}

}  // namespace
}  // namespace papyrel::figures
