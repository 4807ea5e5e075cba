/*
 * Turns the raw bytes of a PDF image stream into 8-bit samples and PNG files. decode_image_stream
 * undoes Flate and its predictor, but returns unfiltered, DCT and CCITT data as it came; JPEG
 * bytes go on to save_decoded_jpeg and fax bytes to decode_ccitt_image, while plain samples suit
 * write_raw_png. Decode arrays are read by read_decode_ranges and applied to interleaved samples
 * in place. Sizes come from the PDF or the image data, so the decoders test them against a memory
 * budget or an output cap before the large allocations.
 */
#include "figures/image_stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include "pdf/mupdf_context.h"
#include "utils/image.h"

namespace papyrel::figures {

// Estimates the peak bytes of handling one image and compares them with the current job's budget,
// or the configured one when no job budget is set. Each pixel costs its channels plus 8: a 1000 x
// 1000 RGB image needs 1,000,000 * (3 + 8) = 11,000,000 bytes. The 128-bit product keeps 32-bit
// dimensions from wrapping to a small number; a need equal to the limit still passes.
bool exceeds_decode_budget(std::uint64_t width, std::uint64_t height, int channels) {
  auto budget = pdf::mupdf::current_memory_budget();
  const std::uint64_t limit = budget ? budget->limit() : pdf::mupdf::configured_memory_budget_bytes();
  // The samples, the RGBA copy the PNG writer takes and its output.
  unsigned __int128 need = static_cast<unsigned __int128>(width) * height * (static_cast<unsigned>(std::max(channels, 1)) + 8);
  return need > limit;
}

using Kind = PdfObject::Kind;

// Accepts both forms of "Filter", a single name or an array of names, and keeps array order. Items
// that are not names are skipped, and a missing entry gives an empty list, which
// decode_image_stream takes to mean unfiltered data.
std::vector<std::string> stream_filter_names(const PdfObject& stream_dict) {
  std::vector<std::string> names;
  const PdfObject* filter = stream_dict.get("Filter");
  if (filter == nullptr) return names;
  if (filter->is(Kind::Name)) {
    names.push_back(filter->text);
  } else if (filter->is(Kind::Array)) {
    for (const auto& item : filter->items)
      if (item.is(Kind::Name)) names.push_back(item.text);
  }
  return names;
}

bool has_dct_filter(const std::vector<std::string>& filters) {
  return std::any_of(filters.begin(), filters.end(), [](const std::string& f) { return f == "DCT" || f == "DCTDecode"; });
}

bool has_flate_filter(const std::vector<std::string>& filters) {
  return std::any_of(filters.begin(), filters.end(), [](const std::string& f) { return f == "Fl" || f == "FlateDecode"; });
}

bool has_ccitt_filter(const std::vector<std::string>& filters) {
  return std::any_of(filters.begin(), filters.end(), [](const std::string& f) { return f == "CCITTFaxDecode"; });
}

// Looks at the space's own name, or at the first element when the space is an array. Anything but
// DeviceGray and DeviceCMYK counts as 3 components, and so do a missing entry and an empty array.
int color_space_components(const PdfObject& stream_dict) {
  const PdfObject* space = stream_dict.get("ColorSpace");
  if (space == nullptr) return 3;
  if (space->is(Kind::Array)) {
    if (space->items.empty()) return 3;
    space = &space->items.front();
  }
  if (space->is_name("DeviceGray")) return 1;
  if (space->is_name("DeviceCMYK")) return 4;
  return 3;
}

// Reads "Decode" as (low, high) pairs, one for each component. [1 0] on a 3-component image
// becomes three (1, 0) pairs, while [1 0 1 0] on the same image matches neither 3 pairs nor 1 and
// gives none. An odd last number is ignored.
std::optional<DecodeRanges> read_decode_ranges(const PdfObject& stream_dict, int components) {
  const PdfObject* decode = stream_dict.get("Decode");
  if (decode == nullptr || !decode->is(Kind::Array) || decode->items.size() < 2) return std::nullopt;
  DecodeRanges pairs;
  for (std::size_t i = 0; i + 1 < decode->items.size(); i += 2) {
    const PdfObject& lo = decode->items[i];
    const PdfObject& hi = decode->items[i + 1];
    // A pair with a non-number is dropped rather than replaced, so the count test below sees fewer
    // pairs and usually refuses the array.
    if (!lo.is_number() || !hi.is_number()) continue;
    pairs.emplace_back(static_cast<float>(lo.number()), static_cast<float>(hi.number()));
  }
  if (pairs.empty()) return std::nullopt;
  if (pairs.size() == static_cast<std::size_t>(components)) return pairs;
  if (pairs.size() == 1 && components > 1) return DecodeRanges(static_cast<std::size_t>(components), pairs.front());
  return std::nullopt;
}

namespace {

// The small tolerance lets (0, 1) written with rounding noise count as identity, so the samples
// are left untouched. An empty list is an identity too.
bool is_identity_range(const DecodeRanges& ranges) {
  return std::all_of(ranges.begin(), ranges.end(), [](const std::pair<float, float>& r) {
    return std::fabs(r.first) < 0.0001f && std::fabs(r.second - 1.0f) < 0.0001f;
  });
}

// Maps 0..255 linearly onto the range and back to a byte. With the inverting range (1, 0), byte 51
// is 0.2, becomes 0.8 and is stored as 204. Clamping comes before the cast because a range may
// reach outside 0..1, and converting an out-of-range float to a byte is undefined.
std::uint8_t map_sample(std::uint8_t byte, const std::pair<float, float>& range) {
  float v = static_cast<float>(byte) / 255.0f * (range.second - range.first) + range.first;
  v = std::clamp(v, 0.0f, 1.0f);
  const float scaled = std::round(v * 255.0f);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

}  // namespace

// Rewrites the samples in place. Too few ranges for the component count leaves them unchanged
// without an error, so a caller that must notice this checks the count first, as save_decoded_jpeg
// does.
void apply_decode_ranges(std::vector<std::uint8_t>& samples, int components, const DecodeRanges& ranges) {
  if (components <= 0 || ranges.size() < static_cast<std::size_t>(components) || is_identity_range(ranges)) return;
  // One lookup table per component: 256 entries instead of a float mapping per byte.
  std::vector<std::array<std::uint8_t, 256>> tables(static_cast<std::size_t>(components));
  for (int c = 0; c < components; ++c)
    for (int b = 0; b < 256; ++b) tables[c][b] = map_sample(static_cast<std::uint8_t>(b), ranges[c]);
  const auto n = static_cast<std::size_t>(components);
  // Samples are interleaved with no row padding, so the index modulo the component count picks the
  // table: with 3 components, byte 7 uses table 1.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = tables[i % n][samples[i]];
}

// ---- Flate ----------------------------------------------------------------------------------

namespace {

// The output limit, 64 MiB, when the height or the row width is unknown and no expected size can
// be worked out.
constexpr std::uint64_t kUnknownSizeFlateCap = 64ull << 20;
// No single image is worth more memory than this, whatever its dictionary claims.
constexpr std::uint64_t kAbsoluteFlateCap = 1ull << 30;

// The predictor parameters: "DecodeParms", else (only when that key is missing) "DP"; a dictionary,
// a reference to one, or the first usable element of an array.
std::optional<PdfObject> predictor_parms(const PdfObjectSource& source, const PdfObject& stream) {
  // "DP" is a fallback for a missing key, not for an unusable one: a "DecodeParms" that does not
  // resolve to a dictionary ends the search.
  const PdfObject* parms = stream.get("DecodeParms");
  if (parms == nullptr) parms = stream.get("DP");
  if (parms == nullptr) return std::nullopt;
  if (parms->is(Kind::Array)) {
    for (const auto& item : parms->items)
      if (auto dict = resolve_dictionary(source, item)) return dict;
    return std::nullopt;
  }
  return resolve_dictionary(source, *parms);
}

// The low 32 bits of an integer entry, else `fallback`.
std::uint32_t parm_u32(const PdfObject& parms, std::string_view key, std::uint32_t fallback) {
  auto [present, value] = dict_integer_u32(parms, key);
  return present ? value : fallback;
}

}  // namespace

// Bounds what inflate_zlib may produce, so that a tiny stream cannot expand without limit. For 100
// x 50 pixels, 3 components and 8 bits, a row is 300 bytes plus 1, the expected size is 15,050,
// and the cap is 15,050 + 3,762 + 65,536 = 84,348 bytes.
std::uint64_t flate_output_cap(OptionalSize width, OptionalSize height, int components, std::uint8_t bits_per_component,
                               const PdfObject* decode_parms) {
  std::uint64_t columns = width.present ? width.value : 0;
  std::uint64_t colors = static_cast<std::uint64_t>(std::max(components, 1));
  std::uint64_t bits = std::max<std::uint8_t>(bits_per_component, 1);
  if (decode_parms != nullptr) {
    // The parameters define the rows actually stored; take whichever is larger.
    columns = std::max<std::uint64_t>(columns, parm_u32(*decode_parms, "Columns", 0));
    colors = std::max<std::uint64_t>(colors, parm_u32(*decode_parms, "Colors", 0));
    bits = std::max<std::uint64_t>(bits, parm_u32(*decode_parms, "BitsPerComponent", 0));
  }
  // Height has no counterpart in the parameters, so without it the size stays unknown even when
  // "Columns" is given.
  if (!height.present || columns == 0) return kUnknownSizeFlateCap;
  // Each factor fits in 32 bits, so the products below stay within 128 bits of headroom checks.
  unsigned __int128 row_bits = static_cast<unsigned __int128>(columns) * colors * bits;
  // Adding 7 before dividing rounds a partly filled last byte up: 10 one-bit pixels take 2 bytes.
  unsigned __int128 row = (row_bits + 7) / 8 + 1;  // + the PNG predictor's tag byte
  unsigned __int128 expected = row * height.value;
  // A quarter more plus 64 KiB tolerates streams that carry some extra data after the last row.
  unsigned __int128 cap = expected + expected / 4 + 65536;
  if (cap > kAbsoluteFlateCap) return kAbsoluteFlateCap;
  return static_cast<std::uint64_t>(cap);
}

// Inflates in 32 KiB steps and returns the whole output or an error, never a partial result.
// Output of exactly `cap` bytes is accepted. Bytes after the end of the zlib stream are ignored.
Result<std::vector<std::uint8_t>> inflate_zlib(std::string_view data, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Err("zlib: cannot initialise the inflater");
  std::vector<std::uint8_t> out;
  std::array<unsigned char, 32768> buffer;
  // zlib's input pointer is not const here, but inflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  int rc = Z_OK;
  std::string failure;
  while (true) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z.avail_out;
    // The cap is tested before the chunk is appended, so `out` never holds more than `cap` bytes.
    // Failures leave the loop through break, not return, so that inflateEnd below frees the
    // inflater's state.
    if (out.size() + produced > cap) {
      failure = fmt::format("zlib: decoded size exceeds {} bytes", cap);
      break;
    }
    out.insert(out.end(), buffer.data(), buffer.data() + produced);
    if (rc == Z_STREAM_END) break;
    // With the input used up and no end marker seen, inflate can make no progress and reports
    // Z_BUF_ERROR. A truncated or empty stream therefore ends here instead of looping forever.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      failure = "zlib: unexpected end of stream";
      break;
    }
    // Z_BUF_ERROR is not fatal in zlib and is handled apart. Other codes stop the loop, including
    // a request for a preset dictionary, which has no support here.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = fmt::format("zlib: {}", z.msg != nullptr ? z.msg : "corrupt stream");
      break;
    }
    if (rc == Z_BUF_ERROR && produced == 0) {
      failure = "zlib: no progress";
      break;
    }
  }
  inflateEnd(&z);
  if (!failure.empty()) return Err(std::move(failure));
  return out;
}

namespace {

// Bytes in one row of 8-bit samples; undo_predictor refuses other depths before calling this.
// Staying under 2^29 bytes keeps the row's bit count under 2^32. Zero columns or colours give 0,
// which the callers reject before dividing by it.
Result<std::uint32_t> predictor_row_length(std::uint32_t columns, std::uint32_t colors) {
  const std::uint64_t row = static_cast<std::uint64_t>(columns) * colors;
  if (row > UINT32_MAX || row >= (1ull << 29)) return Err("row byte calculation overflow");
  return static_cast<std::uint32_t>(row);
}

// The PNG Paeth predictor: whichever of left (a), up (b) and upper-left (c) lies closest to a + b
// - c. With a = 50, b = 60, c = 40 the estimate is 70, the distances are 20, 10 and 30, and 60 is
// chosen. Ties must go to a, then b, because the encoder made the same choice.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

}  // namespace

Result<std::vector<std::uint8_t>> undo_predictor(std::vector<std::uint8_t> data, const PdfObject& parms,
                                                 int components, std::uint8_t bits_per_component, OptionalSize width) {
  // Values in the parameters win over those of the image; the image's components, depth and width
  // fill in for missing keys. Without either width, a row is one column.
  const std::uint32_t predictor = parm_u32(parms, "Predictor", 1);
  const std::uint32_t colors = parm_u32(parms, "Colors", static_cast<std::uint32_t>(components));
  const std::uint32_t bpc = parm_u32(parms, "BitsPerComponent", std::max<std::uint32_t>(bits_per_component, 1));
  const std::uint32_t columns = parm_u32(parms, "Columns", width.present ? width.value : 1);
  // Predictor 1 means the rows were stored as they are, so none of the layout checks apply.
  if (predictor == 1) return data;
  if (predictor == 2) {
    if (bpc != 8) return Errf("unsupported TIFF predictor bits_per_component {}", bpc);
    PAPYREL_TRY(const std::uint32_t row, predictor_row_length(columns, colors));
    // The data must be a whole number of rows. Testing for a zero row first also keeps the modulo
    // from dividing by zero.
    if (row == 0 || data.size() % row != 0)
      return Errf("invalid TIFF predictor payload len={} row_len={}", data.size(), row);
    // Each byte holds its difference from the same colour one pixel to the left. The first pixel
    // is stored as is, so the inner loop starts at `colors`, and it must run left to right because
    // each sum uses the restored neighbour: with one colour, 10, 5, 5 becomes 10, 15, 20.
    for (std::size_t start = 0; start < data.size(); start += row)
      for (std::size_t i = colors; i < row; ++i)
        data[start + i] = static_cast<std::uint8_t>(data[start + i] + data[start + i - colors]);
    return data;
  }
  // Any value from 10 to 15 is treated alike, since each row begins with a tag byte naming its own
  // filter. With 4 columns and 1 colour, 10 bytes are two encoded rows of 5 and decode to 8 bytes.
  if (predictor >= 10 && predictor <= 15) {
    if (bpc != 8) return Errf("unsupported PNG predictor bits_per_component {}", bpc);
    PAPYREL_TRY(const std::uint32_t row, predictor_row_length(columns, colors));
    const std::size_t encoded = static_cast<std::size_t>(row) + 1;
    if (row == 0 || data.size() % encoded != 0)
      return Errf("invalid PNG predictor payload len={} encoded_row_len={}", data.size(), encoded);
    const std::size_t rows = data.size() / encoded;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(row) * rows);
    // The distance to the left neighbour is a whole pixel, which equals the number of colours
    // because the samples are 8 bits wide.
    const std::size_t bpp = colors;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint8_t type = data[r * encoded];
      const std::uint8_t* in = data.data() + r * encoded + 1;
      std::uint8_t* cur = out.data() + r * row;
      // The first row has no row above it; its up and upper-left neighbours count as 0, as PNG
      // prescribes.
      const std::uint8_t* up = r > 0 ? cur - row : nullptr;
      if (type > 4) return Errf("unsupported PNG predictor filter {}", type);
      for (std::size_t i = 0; i < row; ++i) {
        // Neighbours come from `out`, the restored bytes, and not from the encoded input. That is
        // why rows and bytes are processed strictly in order.
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int b = up != nullptr ? up[i] : 0;
        const int c = (up != nullptr && i >= bpp) ? up[i - bpp] : 0;
        int predicted = 0;
        switch (type) {
          case 0: predicted = 0; break;
          case 1: predicted = a; break;
          case 2: predicted = b; break;
          case 3: predicted = (a + b) / 2; break;
          case 4: predicted = paeth(a, b, c); break;
        }
        // The cast wraps modulo 256, which the filters rely on: 200 + 100 is stored as 44.
        cur[i] = static_cast<std::uint8_t>(in[i] + predicted);
      }
    }
    return out;
  }
  return Errf("unsupported predictor {}", predictor);
}

Result<std::vector<std::uint8_t>> decode_image_stream(const PdfObjectSource& source, const PdfObject& stream,
                                                      std::string_view raw, int components,
                                                      std::uint8_t bits_per_component, OptionalSize width,
                                                      OptionalSize height) {
  // The filter list decides what the returned bytes mean. For DCT and CCITT they are still
  // encoded, so the caller has to look at the filter names as well before treating them as
  // samples.
  const auto filters = stream_filter_names(stream);
  if (raw.size() > kMaxImageStreamBytes) return Err("stream too large");
  if (filters.empty()) return std::vector<std::uint8_t>(raw.begin(), raw.end());
  // A chain is refused even when each of its filters is supported alone.
  if (filters.size() >= 2) return Err("unsupported filter chain");
  if (has_dct_filter(filters) || has_ccitt_filter(filters)) return std::vector<std::uint8_t>(raw.begin(), raw.end());
  if (!has_flate_filter(filters)) return Err("unsupported filter chain");
  // Tested before inflating, and possible only with both dimensions known. Otherwise the cap below
  // is what bounds the memory.
  if (width.present && height.present && exceeds_decode_budget(width.value, height.value, components))
    return Errf("image too large for the memory budget: {}x{}", width.value, height.value);
  const auto parms = predictor_parms(source, stream);
  const std::uint64_t cap =
      flate_output_cap(width, height, components, bits_per_component, parms ? &*parms : nullptr);
  PAPYREL_TRY(auto inflated, inflate_zlib(raw, cap));
  if (!parms) return inflated;
  return undo_predictor(std::move(inflated), *parms, components, bits_per_component, width);
}

// ---- PNG files ------------------------------------------------------------------------------

Status write_png_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& samples, std::uint32_t width,
                      std::uint32_t height, int channels) {
  // Expands grey or RGB to opaque RGBA, the form handed to the encoder; 4-channel samples pass
  // through unchanged as RGBA, not CMYK. `samples` must hold at least width * height * channels
  // bytes, and a channel count other than 1 or 4 is read as 3.
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> rgba;
  const std::vector<std::uint8_t>* source = &samples;
  if (channels != 4) {
    rgba.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint8_t* o = rgba.data() + i * 4;
      if (channels == 1) {
        o[0] = o[1] = o[2] = samples[i];
      } else {
        std::memcpy(o, samples.data() + i * 3, 3);
      }
      o[3] = 255;
    }
    source = &rgba;
  }
  PAPYREL_TRY(const std::string png, utils::encode_png(*source, width, height));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Err(std::strerror(errno));
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // errno is saved at once because the fclose that follows may overwrite it.
  const int error = written ? 0 : errno;
  // fwrite may leave data in the stdio buffer, so a full disk can first show up when fclose
  // flushes it. An earlier write error takes precedence.
  if (std::fclose(file) != 0 && written) return Err(std::strerror(errno));
  // EIO stands in when the short write left no errno, so that the message does not report success.
  if (!written) return Err(std::strerror(error != 0 ? error : EIO));
  return {};
}

namespace {

// (C, M, Y, K) inks to RGB with the inks inverted first (raw samples).
void cmyk_to_rgb_inverted(const std::uint8_t* in, std::uint8_t* out) {
  // Treats 255 as full ink. Each colour is (255 - ink) * (255 - K) / 255, and adding 127 rounds to
  // nearest: C = 55 and K = 155 give 200 * 100 / 255, which is 78.
  const unsigned k = 255u - in[3];
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(((255u - in[c]) * k + 127u) / 255u);
}

}  // namespace

Status write_raw_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& samples, std::uint32_t width,
                     std::uint32_t height, int components) {
  // A negative component count or an overflowing product sets the expected size to the maximum, so
  // the length test below rejects the image instead of comparing against a wrapped, small number.
  // Longer buffers are accepted and their extra bytes ignored.
  std::uint64_t expected = 0;
  if (components < 0 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &expected) ||
      __builtin_mul_overflow(expected, static_cast<std::uint64_t>(components), &expected))
    expected = UINT64_MAX;
  if (samples.size() < expected) return Errf("raw size {} < expected {}", samples.size(), expected);
  if (components == 1 || components == 3) return write_png_file(path, samples, width, height, components);
  if (components == 4) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) cmyk_to_rgb_inverted(samples.data() + i * 4, rgb.data() + i * 3);
    return write_png_file(path, rgb, width, height, 3);
  }
  return Errf("unsupported components {}", components);
}

// ---- JPEG -----------------------------------------------------------------------------------

namespace {

// The precision and component count of the first frame header, read from the markers.
std::optional<std::pair<int, int>> jpeg_frame_header(std::string_view jpeg) {
  // Starts after the two-byte start-of-image marker and hops from segment to segment without
  // decoding. Data that breaks off or loses its marker structure gives none.
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    // A marker may be preceded by extra 0xFF fill bytes, so the walk moves one byte and looks
    // again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[i + 2])) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    // Frame headers occupy 0xC0 to 0xCF except for three codes in that range that carry other
    // things: Huffman tables (C4), a reserved code (C8) and arithmetic-coding settings (CC).
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Counted from the marker, precision is at byte 4, height and width fill bytes 5 to 8, and
      // the component count is at byte 9, so that byte must exist.
      if (i + 9 >= jpeg.size()) return std::nullopt;
      return std::make_pair(static_cast<int>(static_cast<unsigned char>(jpeg[i + 4])),
                            static_cast<int>(static_cast<unsigned char>(jpeg[i + 9])));
    }
    // Entropy-coded data follows the start of scan and cannot be walked by segment lengths.
    if (marker == 0xDA) return std::nullopt;
    // The length counts its own two bytes but not the two of the marker.
    i += 2 + length;
  }
  return std::nullopt;
}

// libjpeg's state together with the decoded result. It has no destructor that releases `cinfo`, so
// each way out of decode_jpeg_samples calls jpeg_destroy_decompress itself. `cinfo` holds pointers
// to this object, which therefore must not be moved; it is handed on by unique_ptr.
struct JpegDecode {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr error{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  std::vector<std::uint8_t> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
};

// libjpeg requires its error exit not to return, and the default one ends the process. This one
// finds the state through client_data, formats the message while `cinfo` is still intact, and
// jumps back to the setjmp in decode_jpeg_samples.
void jpeg_decode_fail(j_common_ptr cinfo) {
  auto* state = static_cast<JpegDecode*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

// Swallows warnings and trace output that libjpeg would print to stderr. Damage that libjpeg can
// recover from therefore still yields an image.
void jpeg_decode_quiet(j_common_ptr, int) {}

// 2^28 pixels, for example 16384 x 16384; exactly that many still pass.
constexpr std::uint64_t kMaxJpegPixels = 1ull << 28;

// Decodes to the JPEG's own samples: 1 (grey), 3 (RGB) or 4 (CMYK as stored) bytes a pixel. All
// decoder state lives in one heap object, so an error's long jump leaves nothing half-built.
Result<std::unique_ptr<JpegDecode>> decode_jpeg_samples(std::string_view jpeg) {
  auto state = std::make_unique<JpegDecode>();
  JpegDecode* s = state.get();
  // The error manager and client_data must be in place before jpeg_create_decompress, which can
  // already fail; libjpeg keeps both when it clears the struct.
  s->cinfo.err = jpeg_std_error(&s->error);
  s->error.error_exit = jpeg_decode_fail;
  s->error.emit_message = jpeg_decode_quiet;
  s->cinfo.client_data = s;
  // Reached a second time when jpeg_decode_fail jumps. The zero-initialised `cinfo` makes the
  // destroy call valid even if creation itself failed.
  if (setjmp(s->jump)) {
    jpeg_destroy_decompress(&s->cinfo);
    return Errf("decode jpeg: {}", s->message);
  }
  jpeg_create_decompress(&s->cinfo);
  jpeg_mem_src(&s->cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&s->cinfo);
    return Err("decode jpeg: missing image info");
  }
  // The output space must be chosen between reading the header and starting decompression. Three
  // components come out as RGB and four as CMYK, with libjpeg converting from YCbCr or YCCK where
  // the file uses them.
  const int components = s->cinfo.num_components;
  if (components == 1) {
    s->cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (components == 3) {
    s->cinfo.out_color_space = JCS_RGB;
  } else if (components == 4) {
    s->cinfo.out_color_space = JCS_CMYK;
  } else {
    jpeg_destroy_decompress(&s->cinfo);
    return Errf("unsupported jpeg pixel format with {} components", components);
  }
  // Checked before jpeg_start_decompress, which allocates the working buffers. A progressive file
  // keeps the coefficients of the whole image, so its components count three times: an RGB image
  // is charged 3 * 3 + 8 = 17 bytes a pixel instead of 11.
  if (static_cast<std::uint64_t>(s->cinfo.image_width) * s->cinfo.image_height > kMaxJpegPixels ||
      exceeds_decode_budget(s->cinfo.image_width, s->cinfo.image_height,
                            components * (s->cinfo.progressive_mode ? 3 : 1))) {
    jpeg_destroy_decompress(&s->cinfo);
    return Errf("decode jpeg: image too large: {}x{}", s->cinfo.image_width, s->cinfo.image_height);
  }
  jpeg_start_decompress(&s->cinfo);
  s->width = s->cinfo.output_width;
  s->height = s->cinfo.output_height;
  s->channels = s->cinfo.output_components;
  const std::size_t stride = static_cast<std::size_t>(s->width) * static_cast<std::size_t>(s->channels);
  s->samples.resize(stride * s->height);
  // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and places the
  // next row in `samples`.
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW target = s->samples.data() + static_cast<std::size_t>(s->cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&s->cinfo, &target, 1);
  }
  jpeg_finish_decompress(&s->cinfo);
  jpeg_destroy_decompress(&s->cinfo);
  return state;
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> save_decoded_jpeg(const std::filesystem::path& path,
                                                                  std::string_view jpeg, OptionalSize width,
                                                                  OptionalSize height,
                                                                  const std::optional<DecodeRanges>& ranges) {
  // One-component JPEGs with more than 8 bits a sample are turned away before decoding, with their
  // own message. A header that cannot be found passes here and is left for libjpeg to judge.
  if (auto frame = jpeg_frame_header(jpeg); frame && frame->second == 1 && frame->first > 8)
    return Err("unsupported jpeg pixel format L16");
  PAPYREL_TRY(auto decoded, decode_jpeg_samples(jpeg));
  // The size returned to the caller prefers the PDF's dimensions, while the PNG is written with
  // those of the JPEG, so the two can differ.
  const std::pair<std::uint32_t, std::uint32_t> reported{width.present ? width.value : decoded->width,
                                                         height.present ? height.value : decoded->height};
  if (ranges && !is_identity_range(*ranges)) {
    // A Decode array for another number of channels than the JPEG holds would map the wrong
    // bytes; such an image is skipped.
    if (ranges->size() < static_cast<std::size_t>(decoded->channels))
      return Errf("decode jpeg: {} decode ranges for {} channels", ranges->size(), decoded->channels);
    // Surplus ranges are cut off, so that the identity test in apply_decode_ranges sees just those
    // belonging to real channels.
    DecodeRanges used(ranges->begin(), ranges->begin() + decoded->channels);
    apply_decode_ranges(decoded->samples, decoded->channels, used);
  }
  // Four-channel JPEG samples are taken as already inverted, 255 meaning no ink, so they are
  // multiplied directly: 200 with K = 100 gives 78. cmyk_to_rgb_inverted would invert them a
  // second time.
  if (decoded->channels == 4) {
    const std::size_t pixels = static_cast<std::size_t>(decoded->width) * decoded->height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* p = decoded->samples.data() + i * 4;
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<std::uint8_t>((p[c] * p[3] + 127u) / 255u);
    }
    PAPYREL_CHECK(write_png_file(path, rgb, decoded->width, decoded->height, 3));
  } else {
    PAPYREL_CHECK(write_png_file(path, decoded->samples, decoded->width, decoded->height, decoded->channels));
  }
  return reported;
}

// ---- CCITT fax ------------------------------------------------------------------------------

namespace {

// A TIFF file in memory, read through libtiff's client interface.
struct MemoryTiff {
  // Owns the file that the TIFF handle reads; libtiff keeps just a pointer to this object, so it
  // must outlive the handle.
  std::string bytes;
  std::uint64_t pos = 0;
  int problems = 0;  // errors and warnings the codec reported
};

// Copies what is left, up to `size`, and returns 0 at or past the end, so a position set beyond
// the file by mem_seek is harmless to the subtraction below.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<MemoryTiff*>(h);
  if (m->pos >= m->bytes.size() || size <= 0) return 0;
  const auto n = static_cast<tmsize_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos));
  std::memcpy(buf, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += static_cast<std::uint64_t>(n);
  return n;
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemoryTiff*>(h);
  std::uint64_t base = whence == SEEK_SET ? 0 : (whence == SEEK_CUR ? m->pos : m->bytes.size());
  m->pos = base + off;
  return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
// Returning 0 says that mapping is not available, so libtiff falls back to mem_read.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// Counts errors and warnings alike for decode_fax. The nonzero return tells libtiff that the
// message was handled and need not go to its global handlers.
int count_problem(TIFF*, void* user_data, const char*, const char*, va_list) {
  ++static_cast<MemoryTiff*>(user_data)->problems;
  return 1;
}

void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A little-endian TIFF of one bilevel strip holding `data` with the given fax compression.
std::string fax_tiff(std::string_view data, std::uint32_t width, std::uint32_t height, std::uint16_t compression,
                     std::uint32_t options) {
  struct Tag {
    std::uint16_t id;
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::uint32_t value;
  };
  // The strip comes straight after the 8-byte header, and the directory follows the strip.
  const std::uint32_t data_offset = 8;
  std::vector<Tag> tags = {{256, 4, width},
                           {257, 4, height},
                           {258, 3, 1},
                           {259, 3, compression},
                           {262, 3, 0},  // white is zero
                           {266, 3, 1},
                           {273, 4, data_offset},
                           {277, 3, 1},
                           {278, 4, height},
                           {279, 4, static_cast<std::uint32_t>(data.size())}};
  // Both option tags have higher ids than those above, so appending them keeps the ascending order
  // TIFF asks for. COMPRESSION_CCITTRLE takes no option tag.
  if (compression == COMPRESSION_CCITTFAX4) tags.push_back({293, 4, options});
  if (compression == COMPRESSION_CCITTFAX3) tags.push_back({292, 4, options});
  std::string s = "II";
  put_u16(s, 42);
  // The directory has to start at an even offset, so odd data gets a padding byte: 5 bytes of data
  // put it at 8 + 5 + 1 = 14.
  const std::uint32_t ifd = data_offset + static_cast<std::uint32_t>(data.size()) + (data.size() & 1);
  put_u32(s, ifd);
  s.append(data);
  if (data.size() & 1) s.push_back('\0');
  put_u16(s, static_cast<std::uint16_t>(tags.size()));
  for (const auto& t : tags) {
    put_u16(s, t.id);
    put_u16(s, t.type);
    put_u32(s, 1);
    // A value field is 4 bytes wide, and in a little-endian file a SHORT sits in its first two,
    // followed by zeros.
    if (t.type == 3) {
      put_u16(s, static_cast<std::uint16_t>(t.value));
      put_u16(s, 0);
    } else {
      put_u32(s, t.value);
    }
  }
  // A next-directory offset of 0 ends the chain: the file has one image.
  put_u32(s, 0);
  return s;
}

// Decodes with one scheme; grey bytes only when the codec reported no problem and filled the image.
std::optional<std::vector<std::uint8_t>> decode_fax(std::string_view data, std::uint32_t width, std::uint32_t height,
                                                    std::uint16_t compression, std::uint32_t options,
                                                    std::optional<int> fax_mode = std::nullopt) {
  MemoryTiff memory;
  memory.bytes = fax_tiff(data, width, height, compression, options);
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return std::nullopt;
  // The handlers are set on the open options, so that problems met while opening count too, and no
  // process-wide handler is changed.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, count_problem, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, count_problem, &memory);
  TIFF* tif = TIFFClientOpenExt("ccitt", "rm", &memory, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) return std::nullopt;
  // The fax mode is a setting of the codec, not a tag stored in the file, so it can be set only
  // once the handle is open.
  if (fax_mode) TIFFSetField(tif, TIFFTAG_FAXMODE, *fax_mode);
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  std::vector<std::uint8_t> packed(row_bytes * height);
  const tmsize_t read = TIFFReadEncodedStrip(tif, 0, packed.data(), static_cast<tmsize_t>(packed.size()));
  TIFFClose(tif);
  // Strict on purpose: data read with the wrong scheme often still yields rows but with warnings,
  // and refusing them is what lets decode_ccitt_image move on to the next form.
  if (read != static_cast<tmsize_t>(packed.size()) || memory.problems != 0) return std::nullopt;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = packed.data() + y * row_bytes;
    std::uint8_t* out = grey.data() + static_cast<std::size_t>(y) * width;
    // Pixels are packed from the high bit down, and a set bit is black. At x = 10 the pixel is in
    // byte 1 under mask 0x20.
    for (std::uint32_t x = 0; x < width; ++x) out[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 0 : 255;
  }
  return grey;
}

// A missing or unresolvable parameter dictionary, or a flag that is not a Boolean, counts as
// false, the PDF default.
bool black_is_1(const PdfObjectSource& source, const PdfObject& stream) {
  const PdfObject* parms = stream.get("DecodeParms");
  if (parms == nullptr) return false;
  auto dict = resolve_dictionary(source, *parms);
  if (!dict) return false;
  const PdfObject* flag = dict->get("BlackIs1");
  return flag != nullptr && flag->is(Kind::Boolean) && flag->boolean;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_ccitt_image(const PdfObjectSource& source, const PdfObject& stream,
                                                            std::string_view data, std::uint32_t width,
                                                            std::uint32_t height) {
  // Both sides must lie in 1..65535, which also keeps the buffer sizes in decode_fax non-zero.
  if (width > 65535 || height > 65535 || width == 0 || height == 0) return std::nullopt;
  if (exceeds_decode_budget(width, height, 1)) return std::nullopt;
  // Group 4 is tried first. The first attempt that fills the image without a reported problem
  // wins, so the order of these lines matters when data would pass under more than one form.
  auto grey = decode_fax(data, width, height, COMPRESSION_CCITTFAX4, 0);
  // Group 3 comes with or without end-of-line codes, one-dimensional or mixed, rows aligned to
  // bytes or not; the parameters are not trusted to say which, so each form is tried in turn.
  if (!grey) grey = decode_fax(data, width, height, COMPRESSION_CCITTRLE, 0, FAXMODE_NORTC | FAXMODE_NOEOL);
  if (!grey) grey = decode_fax(data, width, height, COMPRESSION_CCITTRLE, 0, FAXMODE_NORTC | FAXMODE_NOEOL | FAXMODE_BYTEALIGN);
  if (!grey) grey = decode_fax(data, width, height, COMPRESSION_CCITTFAX3, 0);
  if (!grey) grey = decode_fax(data, width, height, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING);
  if (!grey) grey = decode_fax(data, width, height, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS);
  if (!grey) grey = decode_fax(data, width, height, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS);
  if (!grey) return std::nullopt;
  // decode_fax gives black as 0, which matches PDF samples where black is the 0 bit. With BlackIs1
  // black is the 1 bit, so the bytes are flipped and black becomes 255.
  if (black_is_1(source, stream))
    for (auto& b : *grey) b = static_cast<std::uint8_t>(255 - b);
  return grey;
}

}  // namespace papyrel::figures
