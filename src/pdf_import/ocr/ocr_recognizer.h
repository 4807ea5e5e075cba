// The OCR recognisers: two PP-OCRv4 text-recognition models (a Chinese one and an English one),
// each an ONNX Runtime session behind a lock of its own, that read one text-line image at a time
// with greedy CTC decoding. There is no detection model: lines come from the projection-profile
// segmentation of line_ocr.h.
//
// An engine is loaded per caller (the layout and OCR pass, the cover OCR) and dropped when the
// caller is done; nothing is shared between engines. When the two recognisers' files are
// byte-identical (this build installs the Chinese model under the English names too), the engine
// keeps one session and reads each line once: both readings would be the same, and the choice
// between them gives that reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pdf_import/onnx_session.h"
#include "utils/result.h"

namespace papyrel::pdf_import {

inline constexpr const char* kOcrModelsMissing = "portable OCR models not found; run scripts/download_ocr_models.sh";

// A text line's box in pixels of the image it was found in; x1 and y1 are exclusive.
struct LineBox {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;
  bool operator==(const LineBox&) const = default;
};

struct RecognizedLine {
  std::string text;
  LineBox box;
  float confidence = 0.0f;  // mean winning score of the emitted characters, 0 when none
};

// One inference session and its lock. `poisoned` is set when a recognition failed abnormally while
// holding the lock; every later recognition on the session then fails.
struct OcrSessionSlot {
  std::unique_ptr<OnnxSession> session;
  std::mutex mutex;
  bool poisoned = false;
};

struct OcrRecognizer {
  std::string input_name;
  std::string output_name;
  std::vector<std::string> dictionary;  // entry i is class i + 1; class 0 is the CTC blank
  std::shared_ptr<OcrSessionSlot> slot;
};

struct OcrEngine {
  OcrRecognizer zh;
  OcrRecognizer en;
  // Both recognisers hold the same model and dictionary: one run per line gives both readings.
  bool same_recognizer = false;
};

// Threads of one recogniser session. OCR runs on PDF workers that the imports run side by side,
// each with its own engine and a time budget per page; one thread keeps every worker on one core
// instead of letting each engine's pool claim every core of the machine.
inline constexpr int kOcrIntraOpThreads = 1;

// The model folder from the resource lookup, then both recognisers, whose sessions use at most
// `intra_op_threads` threads.
Result<std::unique_ptr<OcrEngine>> load_ocr_engine(int intra_op_threads = kOcrIntraOpThreads);
// The same from a given folder holding the four files.
Result<std::unique_ptr<OcrEngine>> load_ocr_engine_from(const std::filesystem::path& folder,
                                                        int intra_op_threads = kOcrIntraOpThreads);

Result<OcrRecognizer> load_ocr_recognizer(const std::filesystem::path& model, const std::filesystem::path& dictionary,
                                          int intra_op_threads = kOcrIntraOpThreads);

// The dictionary file's entries: one per line (CR before LF dropped, nothing trimmed); a final line
// without a line feed counts, a trailing line feed adds no empty entry.
std::vector<std::string> split_dictionary(std::string_view text);
// Pads the dictionary with " " entries up to `classes` − 1 entries when the class count is known.
void pad_dictionary(std::vector<std::string>& dictionary, std::optional<std::int64_t> classes);

// The recognition width of a crop of w × h pixels scaled to 48 rows: ceil(w × 48 / max(h, 1)) in
// 32-bit floats, within 8..4096.
std::uint32_t ocr_input_width(std::uint32_t w, std::uint32_t h);

struct CtcDecoded {
  std::string text;
  float confidence = 0.0f;
};

// Greedy CTC decoding of `steps` rows of `classes` scores each (row-major).
CtcDecoded ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                             const std::vector<std::string>& dictionary);

// Reads the line `box` of an 8-bit RGBA image of `width` × `height` pixels.
Result<RecognizedLine> recognize_text_line(const OcrRecognizer& recognizer, const std::uint8_t* rgba,
                                           std::uint32_t width, std::uint32_t height, const LineBox& box);

// The better of the two readings (English first; the Chinese one when it holds a CJK ideograph or
// is clearly more confident), or nothing when both recognisers fail.
std::optional<RecognizedLine> recognize_line_best(const OcrEngine& engine, const std::uint8_t* rgba,
                                                  std::uint32_t width, std::uint32_t height, const LineBox& box);

// The choice between two readings of one line.
const RecognizedLine& choose_line_reading(const RecognizedLine& zh, const RecognizedLine& en);

}  // namespace papyrel::pdf_import
