// The OCR recognisers: two PP-OCRv4 text-recognition models (a Chinese one and an English one),
// each an ONNX Runtime session behind a lock of its own, that read one text-line image at a time
// with greedy CTC decoding. There is no detection model: lines come from the projection-profile
// segmentation of line_ocr.h.
//
// An engine is loaded per caller (the layout and OCR pass, the cover OCR) and dropped when the
// caller is done; nothing is shared between engines. When the two recognisers' files are
// byte-identical (this build installs the Chinese model under the English names too), the engine
// keeps one set of sessions and reads each line once: both readings would be the same, and the
// choice between them gives that reading.
//
// The lines of a page are read by several workers at once (line_ocr.h), all through the one session
// of each recogniser: the runtime runs calls on one session side by side, each on its caller's
// thread (see kOcrIntraOpThreads), so k workers use k cores while the model's weights and the
// session's state are held once. What a worker adds is its call's working memory alone, so the
// memory OCR takes does not grow with the machine's cores.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pdf/mupdf_context.h"
#include "pdf/onnx_session.h"
#include "utils/result.h"

namespace papyrel::pdf {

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

// One inference session, called by every line worker at once. `poisoned` is set when a
// recognition failed abnormally; every later recognition on the session then fails.
struct OcrSessionSlot {
  std::unique_ptr<OnnxSession> session;
  std::atomic<bool> poisoned{false};
};

struct OcrRecognizer {
  std::string input_name;
  std::string output_name;
  std::vector<std::string> dictionary;  // entry i is class i + 1; class 0 is the CTC blank
  std::shared_ptr<OcrSessionSlot> slot;  // the session every line worker calls
};

struct OcrEngine {
  OcrEngine() = default;
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;
  ~OcrEngine();

  OcrRecognizer zh;
  OcrRecognizer en;
  // Both recognisers hold the same model and dictionary: one run per line gives both readings.
  bool same_recognizer = false;
  // Workers that read the lines of one image at once; 0 means one per core this process may use.
  std::size_t line_workers = 0;

  // The working memory of the most helper workers that have read lines at once, taken from the
  // job's memory budget for the engine's life: the sessions keep what their busiest moment took.
  mutable std::mutex helper_mutex;
  mutable std::shared_ptr<mupdf::MemoryBudget> helper_budget;
  mutable std::size_t helpers_held = 0;
};

// What one more line worker costs in memory while the engine lives (measured at about 18 MiB on
// the PP-OCRv4 recogniser). A worker is only started when the job's budget has room for it, so
// the memory OCR takes is the budget's, however many cores the machine has.
inline constexpr std::size_t kOcrLineWorkerBytes = std::size_t{24} << 20;

// Threads of one call on a recogniser session: the calling worker's own, and no pool of its own. A
// page is spread over cores by calling the session from several line workers at once, which scales
// with the lines of a page, where a session's operators on one short line scale poorly; and no
// session keeps idle pool threads spinning on cores that other workers need.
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
  // One per emitted dictionary entry: where it starts in `text` (bytes) and its time step.
  struct Emission {
    std::size_t offset = 0;
    std::size_t step = 0;
  };
  std::vector<Emission> entries;
};

// Greedy CTC decoding of `steps` rows of `classes` scores each (row-major).
CtcDecoded ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                             const std::vector<std::string>& dictionary);

// A gap of ink-free columns separates words when it is at least this share of the line's ink
// height wide (letters of a word in book type stand at most about a seventh of it apart, words a
// quarter to two fifths, in small type as in large) and this many times the usual gap between
// the neighbouring characters within this many places on either side (in typewriter type letters
// stand up to a third apart and words more than half). When the recogniser put spaces in the
// line, a gap must also reach this share of the median gap at those spaces.
inline constexpr double kWordGapShare = 0.2;
inline constexpr double kWordGapOverLetterGap = 2.0;
inline constexpr std::size_t kWordGapNeighbours = 6;
inline constexpr double kWordGapOfSeenSpaces = 0.6;

// Puts a space between two read characters (letters, or a letter and a figure) that stand on
// either side of a word gap of the line image: the recogniser drops most spaces of small type,
// where a word gap spans about one of its time steps. The usual gap is the 60th percentile of the
// nearby gaps between neighbouring characters that the recogniser did not separate. `column_ink` holds, per column of the line image, whether it
// holds ink; the `steps` time steps of the decoding span the image evenly, and a character stands
// at the middle of its step.
void keep_word_gaps(CtcDecoded& decoded, std::size_t steps, const std::vector<bool>& column_ink,
                    double text_height);

// Reads the line `box` of an 8-bit RGBA image of `width` × `height` pixels, word gaps kept. Safe to
// call from several threads at once.
Result<RecognizedLine> recognize_text_line(const OcrRecognizer& recognizer, const std::uint8_t* rgba,
                                           std::uint32_t width, std::uint32_t height, const LineBox& box);

// The better of the two readings (English first; the Chinese one when it holds a CJK ideograph or
// is clearly more confident), or nothing when both recognisers fail.
std::optional<RecognizedLine> recognize_line_best(const OcrEngine& engine, const std::uint8_t* rgba,
                                                  std::uint32_t width, std::uint32_t height, const LineBox& box);

// The choice between two readings of one line.
const RecognizedLine& choose_line_reading(const RecognizedLine& zh, const RecognizedLine& en);

}  // namespace papyrel::pdf
