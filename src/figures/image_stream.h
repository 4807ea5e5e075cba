// Decoding one image XObject of a PDF into a PNG file: the stream's filters, colour components and
// Decode array; Flate data inflated (with TIFF or PNG predictors) under a size cap; JPEG (DCT)
// data decoded and re-encoded; CCITT fax data (Group 4, else Group 3) decoded to grey; raw 8-bit
// samples written as grey or RGB (CMYK converted). Every file written is a PNG, through the shared
// encoder. Nothing here knows about pages, sizes worth keeping or duplicates.
//
// Every failure is a value: the decoders return their error texts, the CCITT decoder nothing, the
// property readers an empty list, 3 or none.
//
// An image whose decoding would take more than the job's memory budget (its samples, the copy the
// PNG writer makes and the PNG) is refused from its dictionary's or its JPEG header's size before
// anything is inflated or decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "figures/pdf_objects.h"
#include "utils/result.h"

namespace papyrel::figures {

// Raw stream content beyond this is refused before anything is decoded or copied.
inline constexpr std::size_t kMaxImageStreamBytes = 25165824;  // 24 MiB

using DecodeRanges = std::vector<std::pair<float, float>>;

// True when decoding and writing an image of that size with `channels` samples a pixel would take
// more than the memory budget of the job running on this thread (the configured budget outside one).
bool exceeds_decode_budget(std::uint64_t width, std::uint64_t height, int channels);

// An optional pixel dimension as an image dictionary gives it.
struct OptionalSize {
  bool present = false;
  std::uint32_t value = 0;
};

// The names of "Filter" (a name, or the names of an array in order); empty otherwise.
std::vector<std::string> stream_filter_names(const PdfObject& stream_dict);
bool has_dct_filter(const std::vector<std::string>& filters);
bool has_flate_filter(const std::vector<std::string>& filters);
bool has_ccitt_filter(const std::vector<std::string>& filters);

// 1 for DeviceGray, 4 for DeviceCMYK (also as the first element of an array), 3 otherwise.
int color_space_components(const PdfObject& stream_dict);

// The Decode array as one (low, high) pair per component; a single pair is repeated for every
// component. None when absent, malformed or of another count.
std::optional<DecodeRanges> read_decode_ranges(const PdfObject& stream_dict, int components);

// Maps every byte through its component's range (byte i uses pair i mod components); all (0, 1)
// leaves the samples unchanged.
void apply_decode_ranges(std::vector<std::uint8_t>& samples, int components, const DecodeRanges& ranges);

// The largest decoded Flate size accepted for an image: its rows of samples (with a predictor tag
// byte each) plus a margin. Without a known width and height, a fixed 64 MiB.
std::uint64_t flate_output_cap(OptionalSize width, OptionalSize height, int components, std::uint8_t bits_per_component,
                               const PdfObject* decode_parms);

// The bytes of the image: raw content unchanged without a filter, or for DCT or CCITT data;
// Flate inflated (at most `flate_output_cap` bytes) with its predictor undone. Errors: "stream too
// large", "unsupported filter chain", "zlib: {}", the predictor texts.
Result<std::vector<std::uint8_t>> decode_image_stream(const PdfObjectSource& source, const PdfObject& stream,
                                                      std::string_view raw, int components,
                                                      std::uint8_t bits_per_component, OptionalSize width,
                                                      OptionalSize height);

// Inflates a zlib stream, failing with "decoded size exceeds {cap} bytes" past `cap`.
Result<std::vector<std::uint8_t>> inflate_zlib(std::string_view data, std::uint64_t cap);

// Undoes the predictor of the parameters on inflated data (TIFF 2, PNG 10 to 15).
Result<std::vector<std::uint8_t>> undo_predictor(std::vector<std::uint8_t> data, const PdfObject& parms,
                                                 int components, std::uint8_t bits_per_component, OptionalSize width);

// Writes 8-bit samples of 1 (grey), 3 (RGB) or 4 (CMYK, converted to RGB) components as a PNG.
// Errors: "raw size {} < expected {}", "unsupported components {}", the encoder's or file's text.
Status write_raw_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& samples, std::uint32_t width,
                     std::uint32_t height, int components);

// Decodes JPEG data and writes it as a PNG at the JPEG's own size; returns the given size where
// present, else the JPEG's. Errors: "decode jpeg: {}", "unsupported jpeg pixel format L16".
Result<std::pair<std::uint32_t, std::uint32_t>> save_decoded_jpeg(const std::filesystem::path& path,
                                                                  std::string_view jpeg, OptionalSize width,
                                                                  OptionalSize height,
                                                                  const std::optional<DecodeRanges>& ranges);

// Grey bytes (255 white, 0 black; inverted when BlackIs1) of CCITT data: Group 4 tried first, then
// Group 3. None when neither gives exactly width x height pixels.
std::optional<std::vector<std::uint8_t>> decode_ccitt_image(const PdfObjectSource& source, const PdfObject& stream,
                                                            std::string_view data, std::uint32_t width,
                                                            std::uint32_t height);

// The PNG file of 8-bit samples with 1 (grey), 3 (RGB) or 4 (RGBA) bytes a pixel, written through
// the shared encoder; the file is created or replaced.
Status write_png_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& samples, std::uint32_t width,
                      std::uint32_t height, int channels);

}  // namespace papyrel::figures
