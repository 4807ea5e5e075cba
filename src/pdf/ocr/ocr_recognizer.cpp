/*
 * Loads the recognition models with their dictionaries and turns one line box of an image into
 * text with a confidence. A line is cropped, scaled to a fixed height and run through the model;
 * the scores are decoded greedily, and spaces the model missed are then put back from the white
 * columns measured in the unscaled crop. An engine holds a Chinese and an English recogniser,
 * which share one session when their model files are identical, and the better of the two readings
 * is chosen per line. An exception during inference marks the session as poisoned, and later reads
 * on it are refused.
 */
#include "pdf/ocr/ocr_recognizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "pdf/float_order.h"
#include "pdf/image_ops.h"
#include "pdf/text_quality.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace fs = std::filesystem;

namespace {

// ocr_input_width has the same height written into its formula, so both must change together or
// lines would be stretched.
constexpr std::uint32_t kLineHeight = 48;

// The sizes are compared first to spare reading two large files that differ. Any file error counts
// as different, which leads the caller to load each model by itself.
bool files_identical(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto sa = fs::file_size(a, ec1);
  const auto sb = fs::file_size(b, ec2);
  if (ec1 || ec2 || sa != sb) return false;
  auto da = utils::read_file(a);
  auto db = utils::read_file(b);
  return da && db && *da == *db;
}

bool has_cjk_ideograph(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph(utils::next_code_point(text, i))) return true;
  return false;
}

// A line box holds the line's ink and a margin of a fifth of the ink's height above and below
// (segment_text_lines), where neighbouring lines may reach: the ink is 5/7 of the box.
constexpr double kLineInkShare = 5.0 / 7.0;

// Columns of a line crop (RGB) holding a dark pixel in the rows of the line's own ink.
std::vector<bool> line_column_ink(const Image8& crop) {
  std::vector<bool> ink(crop.width, false);
  // The margin is a seventh of the crop's height on either side: a crop 50 high skips 7 rows at
  // the top and 7 at the bottom. Without this, descenders of the line above could fill the white
  // between two words.
  const auto margin = static_cast<std::uint32_t>(crop.height * (1.0 - kLineInkShare) / 2.0);
  for (std::uint32_t y = margin; y + margin < crop.height; ++y) {
    const std::uint8_t* row = crop.pixels.data() + static_cast<std::size_t>(y) * crop.width * 3;
    for (std::uint32_t x = 0; x < crop.width; ++x)
      if (rec709_grey(row[x * 3], row[x * 3 + 1], row[x * 3 + 2]) < 205) ink[x] = true;
  }
  return ink;
}

}  // namespace

// An entry's position is its class number less one, so blank lines are kept as empty entries;
// dropping one would shift every character after it. A final newline adds no entry: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string> split_dictionary(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      entries.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    entries.emplace_back(line);
    start = lf + 1;
  }
  return entries;
}

void pad_dictionary(std::vector<std::string>& dictionary, std::optional<std::int64_t> classes) {
  if (!classes || *classes <= 0) return;
  // Class 0 is the CTC blank and has no entry, hence one less: a model with 97 classes and 95
  // entries gets one space appended. A dictionary that is already long enough is left as it is.
  const auto wanted = static_cast<std::size_t>(*classes - 1);
  while (dictionary.size() < wanted) dictionary.emplace_back(" ");
}

// Returns the room that the line helpers took in helpers_with_room. Without a budget nothing was
// ever taken.
OcrEngine::~OcrEngine() {
  if (helper_budget) helper_budget->give(helpers_held * kOcrLineWorkerBytes);
}

Result<OcrRecognizer> load_ocr_recognizer(const fs::path& model, const fs::path& dictionary_path,
                                          int intra_op_threads) {
  auto text = utils::read_file(dictionary_path);
  if (!text) return Errf("read OCR character dictionary: {}", text.error());
  if (!utils::is_valid_utf8(*text)) return Err("read OCR character dictionary: stream did not contain valid UTF-8");
  OcrRecognizer recognizer;
  recognizer.dictionary = split_dictionary(*text);

  auto session = load_onnx_session(model, intra_op_threads);
  if (!session) {
    if (session.error().stage == OnnxStage::options) return Errf("initialize ONNX Runtime: {}", session.error().message);
    return Errf("load OCR recognition model: {}", session.error().message);
  }
  recognizer.input_name = (*session)->first_input_name();
  recognizer.output_name = (*session)->first_output_name();
  const auto& shape = (*session)->first_output_shape();
  std::optional<std::int64_t> classes;
  // A last dimension that is not positive tells no class count, and the dictionary then stays as
  // read.
  if (!shape.empty() && shape.back() > 0) classes = shape.back();
  pad_dictionary(recognizer.dictionary, classes);
  // The slot is shared by pointer: copying a recogniser copies the names and the dictionary, but
  // the session and its poisoned flag remain common to all copies.
  recognizer.slot = std::make_shared<OcrSessionSlot>();
  recognizer.slot->session = std::move(*session);
  return recognizer;
}

Result<std::unique_ptr<OcrEngine>> load_ocr_engine_from(const fs::path& folder, int intra_op_threads) {
  const fs::path zh_model = folder / "ch_PP-OCRv4_rec_infer.onnx";
  const fs::path zh_dict = folder / "ppocr_keys_v1.txt";
  const fs::path en_model = folder / "en_PP-OCRv4_rec_infer.onnx";
  const fs::path en_dict = folder / "en_dict.txt";
  auto engine = std::make_unique<OcrEngine>();
  PAPYREL_TRY(engine->zh, load_ocr_recognizer(zh_model, zh_dict, intra_op_threads));
  if (files_identical(zh_model, en_model)) {
    // One session serves both names; the English reading differs only when its dictionary does.
    engine->en = engine->zh;
    if (files_identical(zh_dict, en_dict)) {
      // Lets recognize_line_best run the model once per line, as a second reading would come from
      // the same model and dictionary.
      engine->same_recognizer = true;
    } else {
      auto text = utils::read_file(en_dict);
      if (!text) return Errf("read OCR character dictionary: {}", text.error());
      if (!utils::is_valid_utf8(*text)) return Err("read OCR character dictionary: stream did not contain valid UTF-8");
      engine->en.dictionary = split_dictionary(*text);
      // The copied recogniser brought a padded dictionary, but the one just read replaces it and
      // needs padding for the same session again.
      const auto& shape = engine->zh.slot->session->first_output_shape();
      if (!shape.empty() && shape.back() > 0) pad_dictionary(engine->en.dictionary, shape.back());
    }
    return engine;
  }
  PAPYREL_TRY(engine->en, load_ocr_recognizer(en_model, en_dict, intra_op_threads));
  return engine;
}

Result<std::unique_ptr<OcrEngine>> load_ocr_engine(int intra_op_threads) {
  auto folder = kernel::resolve_ocr_model_dir();
  if (!folder) return Err(kOcrModelsMissing);
  // An empty path stands for the current directory; only a missing result means that there are no
  // models.
  return load_ocr_engine_from(folder->empty() ? fs::path(".") : *folder, intra_op_threads);
}

// Keeps the aspect ratio at a height of 48, rounding up: a crop of 300 by 42 gives 342.9 and so
// 343. Very long lines are squeezed into 4096 columns and slivers stretched to 8.
std::uint32_t ocr_input_width(std::uint32_t w, std::uint32_t h) {
  const float scaled = static_cast<float>(w) * 48.0f / static_cast<float>(std::max<std::uint32_t>(h, 1));
  const float c = std::ceil(scaled);
  std::uint32_t width = 0;
  // This is 2^32, the first float too large for the result type; converting it or anything above
  // would be undefined.
  if (c >= 4294967296.0f) {
    width = std::numeric_limits<std::uint32_t>::max();
  } else if (c > 0.0f) {
    width = static_cast<std::uint32_t>(c);
  }
  return std::clamp<std::uint32_t>(width, 8, 4096);
}

// Takes the best class of each step and emits it when it is neither blank nor a repeat of the step
// before. Best classes 3 3 0 3 therefore emit dictionary entry 2 twice, the blank between them
// marking a doubled character. The confidence is the mean score of the emitting steps alone.
CtcDecoded ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                             const std::vector<std::string>& dictionary) {
  CtcDecoded out;
  if (classes == 0) return out;
  std::size_t previous = 0;
  float sum = 0.0f;
  std::size_t count = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    // Stops at the last complete row if there are fewer scores than the shape promises.
    if ((t + 1) * classes > scores.size()) break;
    const float* row = scores.data() + t * classes;
    std::size_t best = 0;
    // Integer keys leave no comparison undecided, as a NaN among plain floats would.
    std::int32_t best_key = total_order_key(row[0]);
    for (std::size_t k = 1; k < classes; ++k) {
      const std::int32_t key = total_order_key(row[k]);
      if (key >= best_key) {  // ties go to the higher class
        best_key = key;
        best = k;
      }
    }
    if (best != 0 && best != previous && best - 1 < dictionary.size()) {
      // The offset is taken before the text is appended, so it marks where the entry begins.
      // keep_word_gaps needs both numbers: the offset to cut the text into characters again, the
      // step to place them on the crop.
      out.entries.push_back({out.text.size(), t});
      out.text += dictionary[best - 1];
      sum += row[best];
      ++count;
    }
    // Updated for blanks as well, or a doubled character would be taken for a repeat.
    previous = best;
  }
  out.confidence = count > 0 ? sum / static_cast<float>(count) : 0.0f;
  return out;
}

// Measures the white between neighbouring characters and inserts a space where it is wide both for
// the text height and for its surroundings. Spaces already present are never removed, and the
// confidence is unchanged. The ink columns must span the same width as the steps, since one is
// mapped onto the other by proportion alone.
void keep_word_gaps(CtcDecoded& decoded, std::size_t steps, const std::vector<bool>& column_ink,
                    double text_height) {
  const std::size_t n = decoded.entries.size();
  if (n < 2 || steps == 0 || column_ink.empty() || !(text_height > 0.0)) return;
  // For 300 columns and 75 steps this is 4, and a character emitted at step 10 is placed at the
  // middle of its step, column 42.
  const double columns_per_step = static_cast<double>(column_ink.size()) / static_cast<double>(steps);
  // The views point into decoded.text, which must stay untouched until the new text is complete.
  auto piece = [&](std::size_t k) {
    const std::size_t end = k + 1 < n ? decoded.entries[k + 1].offset : decoded.text.size();
    return std::string_view(decoded.text).substr(decoded.entries[k].offset, end - decoded.entries[k].offset);
  };
  enum class Kind { blank, letter, digit, other };
  std::vector<Kind> kinds(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view p = piece(k);
    std::size_t i = 0;
    const char32_t c = p.empty() ? U' ' : utils::next_code_point(p, i);
    kinds[k] = utils::is_blank(p)       ? Kind::blank
               : (c >= U'0' && c <= U'9') ? Kind::digit
               : is_alphabetic(c)          ? Kind::letter
                                           : Kind::other;
  }
  // Every run of ink-free columns with ink on both sides goes to the two neighbouring characters
  // whose positions enclose its middle: the widest such run is the gap between them.
  std::vector<double> position(n);
  for (std::size_t k = 0; k < n; ++k)
    position[k] = (static_cast<double>(decoded.entries[k].step) + 0.5) * columns_per_step;
  std::vector<double> widest(n, 0.0);  // widest[k]: between characters k - 1 and k
  bool inked = false;
  std::size_t run_start = 0;
  for (std::size_t x = 0; x < column_ink.size(); ++x) {
    if (!column_ink[x]) continue;
    // White before the first ink is skipped and white after the last never closes a run, so page
    // margins do not count as gaps. With ink in columns 0 to 9 and again from 16, the run is 6
    // wide and its middle is 13.
    if (inked && x > run_start) {
      const double middle = (static_cast<double>(run_start) + static_cast<double>(x)) / 2.0;
      // The binary search needs ascending positions, which holds because entries are emitted in
      // step order. It finds the first character beyond the middle; 0 or n means that one side has
      // no character.
      const auto after = static_cast<std::size_t>(std::upper_bound(position.begin(), position.end(), middle) -
                                                  position.begin());
      if (after > 0 && after < n) widest[after] = std::max(widest[after], static_cast<double>(x - run_start));
    }
    inked = true;
    run_start = x + 1;
  }
  // The gap between each character and the next where the recogniser put no space (negative where
  // it did), and the gaps at the spaces it put (between the characters on either side).
  std::vector<double> gaps(n, -1.0);
  std::vector<double> spaced;
  for (std::size_t k = 1; k < n; ++k) {
    if (kinds[k] == Kind::blank) continue;
    if (kinds[k - 1] != Kind::blank) {
      gaps[k] = widest[k];
    } else if (k >= 2 && kinds[k - 2] != Kind::blank) {
      // The space has a position of its own somewhere in the white, so the gap may have been
      // booked on either side of it; the wider one is the word gap.
      spaced.push_back(std::max(widest[k - 1], widest[k]));
    }
  }
  // Takes its list by value because nth_element reorders it. The list must not be empty. The index
  // is rounded down: the 3/5 quantile of five values is index 3, the fourth smallest.
  auto quantile = [](std::vector<double> v, std::size_t num, std::size_t den) {
    const auto at = static_cast<std::ptrdiff_t>(v.size() * num / den);
    std::nth_element(v.begin(), v.begin() + at, v.end());
    return v[static_cast<std::size_t>(at)];
  };
  // The lowest gap accepted anywhere in the line, in crop columns. Spaces the recogniser saw can
  // only raise it, never lower it.
  double line_min = kWordGapShare * text_height;
  // The word gaps the recogniser did see tell this line's word spacing.
  if (!spaced.empty()) line_min = std::max(line_min, kWordGapOfSeenSpaces * quantile(spaced, 1, 2));

  // Whether a character stands on ink. One the recogniser emitted late, in the white after its
  // glyph (the second of a doubled letter waits for a blank step), cannot place a gap.
  auto on_ink = [&](std::size_t k) {
    // Looks half a step to either side, but at least one column, so that rounding cannot miss a
    // thin stroke.
    const double half = std::max(columns_per_step / 2.0, 1.0);
    const auto from = static_cast<std::size_t>(std::max(0.0, position[k] - half));
    const auto to = std::min(column_ink.size(), static_cast<std::size_t>(position[k] + half) + 1);
    for (std::size_t x = from; x < to; ++x)
      if (column_ink[x]) return true;
    return false;
  };

  std::string text;
  std::vector<CtcDecoded::Emission> entries;
  text.reserve(decoded.text.size() + 16);
  std::vector<double> near;
  for (std::size_t k = 0; k < n; ++k) {
    // Only between letters, or a letter and a figure: figures of equal width leave a narrow one
    // standing apart, and signs in typewriter type stand in the middle of wide cells.
    const bool candidate = k > 0 && gaps[k] >= line_min && gaps[k] > 0.0 &&
                           (kinds[k] == Kind::letter || kinds[k] == Kind::digit) &&
                           (kinds[k - 1] == Kind::letter || kinds[k - 1] == Kind::digit) &&
                           !(kinds[k] == Kind::digit && kinds[k - 1] == Kind::digit);
    bool split = false;
    if (candidate && on_ink(k - 1) && on_ink(k)) {
      // Most neighbours nearby are letters of one word: a word gap is well beyond their usual gap,
      // which in typewriter type (letters centred in equal cells, also inside a line of book type)
      // comes near the word gaps of other type.
      near.clear();
      // Starts at 1 because the first character has no gap before it. The gap under test is left
      // out so that it cannot raise its own threshold, and negative marks are skipped since they
      // are not measurements.
      for (std::size_t j = k > kWordGapNeighbours ? k - kWordGapNeighbours : 1;
           j < std::min(n, k + kWordGapNeighbours + 1); ++j)
        if (j != k && gaps[j] >= 0.0) near.push_back(gaps[j]);
      // With no measured neighbour, as in a line of two letters, the minimum for the line decides
      // alone.
      split = near.empty() || gaps[k] >= kWordGapOverLetterGap * quantile(near, 3, 5);
    }
    if (split) {
      // The added space borrows the step of the character after it, so the steps stay in ascending
      // order.
      entries.push_back({text.size(), decoded.entries[k].step});
      text += ' ';
    }
    entries.push_back({text.size(), decoded.entries[k].step});
    text += piece(k);
  }
  decoded.text = std::move(text);
  decoded.entries = std::move(entries);
}

Result<RecognizedLine> recognize_text_line(const OcrRecognizer& recognizer, const std::uint8_t* rgba,
                                           std::uint32_t width, std::uint32_t height, const LineBox& box) {
  // A copy of the shared pointer keeps the session alive for the whole call, whatever happens to
  // the recogniser meanwhile.
  const std::shared_ptr<OcrSessionSlot> session = recognizer.slot;
  if (!session || !session->session) return Err("OCR recognition inference: no session");
  const std::uint32_t crop_w = box.x1 > box.x0 ? box.x1 - box.x0 : 0;
  const std::uint32_t crop_h = box.y1 > box.y0 ? box.y1 - box.y0 : 0;
  Image8 crop = crop_rgba(rgba, width, height, box.x0, box.y0, crop_w, crop_h, 3);
  // Measured before scaling, because the crop may be moved from in the next step and because the
  // gaps are compared with a text height in unscaled pixels.
  const std::vector<bool> column_ink = line_column_ink(crop);
  const std::uint32_t w = ocr_input_width(crop.width, crop.height);
  Image8 line = (crop.width == w && crop.height == kLineHeight) ? std::move(crop) : resize_triangle(crop, w, kLineHeight);

  // Channel planes one after another, red first, each row-major; values in [-1, 1].
  const std::size_t plane = static_cast<std::size_t>(w) * kLineHeight;
  std::vector<float> input(3 * plane);
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      input[c * plane + i] = (static_cast<float>(line.pixels[i * 3 + c]) - 127.5f) / 127.5f;
  const std::vector<std::int64_t> shape = {1, 3, kLineHeight, static_cast<std::int64_t>(w)};

  OcrSessionSlot& slot = *session;
  // Pairs with the release store below. Only exceptions set the flag: an error returned by the run
  // leaves the session usable for the next line.
  if (slot.poisoned.load(std::memory_order_acquire)) return Err("OCR session lock poisoned");
  try {
    auto output = slot.session->run(recognizer.input_name, shape, input, recognizer.output_name);
    if (!output) {
      switch (output.error().stage) {
        case OnnxStage::input:
          return Errf("build OCR input: {}", output.error().message);
        case OnnxStage::output:
          return Errf("read OCR recognition output: {}", output.error().message);
        default:
          return Errf("OCR recognition inference: {}", output.error().message);
      }
    }
    const auto& dims = output->shape;
    if (dims.size() < 3) return Errf("unexpected OCR output shape: {}", onnx_shape_text(dims));
    // The last two dimensions are steps and classes. Negative sizes become 0, which decodes to
    // empty text instead of a huge unsigned count.
    const auto steps = static_cast<std::size_t>(std::max<std::int64_t>(dims[dims.size() - 2], 0));
    const auto classes = static_cast<std::size_t>(std::max<std::int64_t>(dims.back(), 0));
    CtcDecoded decoded = ctc_greedy_decode(output->values, steps, classes, recognizer.dictionary);
    // The box height includes the margins, so it is reduced to the ink: a box 42 high gives a text
    // height of 30.
    keep_word_gaps(decoded, steps, column_ink, static_cast<double>(crop_h) * kLineInkShare);
    return RecognizedLine{std::move(decoded.text), box, decoded.confidence};
  } catch (...) {
    slot.poisoned.store(true, std::memory_order_release);
    throw;
  }
}

// Ideographs decide for the Chinese reading whatever its confidence. Otherwise it has to win by
// more than 0.1: 0.95 against 0.80 takes it, 0.85 against 0.80 keeps the English one. The result
// refers to one of the arguments, which must outlive it.
const RecognizedLine& choose_line_reading(const RecognizedLine& zh, const RecognizedLine& en) {
  if (has_cjk_ideograph(zh.text)) return zh;
  if (zh.confidence > en.confidence + 0.1f) return zh;
  return en;
}

std::optional<RecognizedLine> recognize_line_best(const OcrEngine& engine, const std::uint8_t* rgba,
                                                  std::uint32_t width, std::uint32_t height, const LineBox& box) {
  auto read = [&](const OcrRecognizer& r) -> std::optional<RecognizedLine> {
    // This also runs on the helper threads of read_image_lines, where an escaping exception would
    // end the process.
    try {
      auto line = recognize_text_line(r, rgba, width, height, box);
      if (line) return std::move(*line);
    } catch (...) {
      // A recogniser that fails abnormally gives no reading; its session is poisoned.
    }
    return std::nullopt;
  };
  if (engine.same_recognizer) return read(engine.en);
  std::optional<RecognizedLine> en = read(engine.en);
  std::optional<RecognizedLine> zh = read(engine.zh);
  // If both failed, the English value returned here is empty as well, and the caller drops the
  // line.
  if (!zh) return en;
  if (!en) return zh;
  return choose_line_reading(*zh, *en);
}

}  // namespace papyrel::pdf
