/*
 * Turns the pixels of one text line into text with a confidence. Loading pairs a model session
 * with a dictionary padded to the model's class count. Reading crops the box, scales it to 48
 * rows, normalises it, runs the session under its slot's mutex and decodes the scores. Two
 * recognisers may share one slot, and an exception that poisons it then stops both. The top-level
 * reading turns failures into an absent result and picks between the readings that remain.
 */
#include "pdf_import/ocr/ocr_recognizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/resource_paths.h"
#include "pdf_import/float_order.h"
#include "pdf_import/image_ops.h"
#include "pdf_import/text_quality.h"
#include "utils/files.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::pdf_import {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLineHeight = 48;

// Sizes are compared first, so files of different length are not read. A missing or unreadable
// file counts as different, which sends the loader on to open the English file itself and report
// the error.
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

}  // namespace

std::vector<std::string> split_dictionary(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // The position of a line fixes its class number, so blank lines stay as empty entries:
  // "a\r\n\nb" gives a, an empty entry and b. A CR at the end of an unterminated last line is
  // kept.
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
  // Class 0 has no entry, hence one fewer than the classes: with 100 classes, 98 entries gain one
  // space. A longer dictionary is left as it is.
  const auto wanted = static_cast<std::size_t>(*classes - 1);
  while (dictionary.size() < wanted) dictionary.emplace_back(" ");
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
  // The last output dimension is the class count. A size that is not positive says nothing about
  // it, and the dictionary then stays unpadded.
  if (!shape.empty() && shape.back() > 0) classes = shape.back();
  pad_dictionary(recognizer.dictionary, classes);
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
      engine->same_recognizer = true;
    } else {
      auto text = utils::read_file(en_dict);
      if (!text) return Errf("read OCR character dictionary: {}", text.error());
      if (!utils::is_valid_utf8(*text)) return Err("read OCR character dictionary: stream did not contain valid UTF-8");
      // The copied recogniser carries the padded Chinese dictionary, so this replaces it whole and
      // pads again from the shared session's class count.
      engine->en.dictionary = split_dictionary(*text);
      const auto& shape = engine->zh.slot->session->first_output_shape();
      if (!shape.empty() && shape.back() > 0) pad_dictionary(engine->en.dictionary, shape.back());
    }
    return engine;
  }
  PAPYREL_TRY(engine->en, load_ocr_recognizer(en_model, en_dict, intra_op_threads));
  return engine;
}

Result<std::unique_ptr<OcrEngine>> load_ocr_engine(int intra_op_threads) {
  auto folder = app::resolve_ocr_model_dir();
  if (!folder) return Err(kOcrModelsMissing);
  return load_ocr_engine_from(folder->empty() ? fs::path(".") : *folder, intra_op_threads);
}

std::uint32_t ocr_input_width(std::uint32_t w, std::uint32_t h) {
  const float scaled = static_cast<float>(w) * 48.0f / static_cast<float>(std::max<std::uint32_t>(h, 1));
  const float c = std::ceil(scaled);
  // Casting a float beyond the 32-bit range is undefined, so it is saturated first. A 200 × 30
  // crop gives 320; a 5 × 48 crop gives 5, which is raised to 8.
  std::uint32_t width = 0;
  if (c >= 4294967296.0f) {
    width = std::numeric_limits<std::uint32_t>::max();
  } else if (c > 0.0f) {
    width = static_cast<std::uint32_t>(c);
  }
  return std::clamp<std::uint32_t>(width, 8, 4096);
}

CtcDecoded ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                             const std::vector<std::string>& dictionary) {
  CtcDecoded out;
  if (classes == 0) return out;
  std::size_t previous = 0;
  float sum = 0.0f;
  std::size_t count = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    // Stops at the first row that the scores do not fill completely, so a short buffer yields the
    // text read so far.
    if ((t + 1) * classes > scores.size()) break;
    const float* row = scores.data() + t * classes;
    std::size_t best = 0;
    // Integer keys give any two scores an order, whereas a float comparison with NaN is false both
    // ways.
    std::int32_t best_key = total_order_key(row[0]);
    for (std::size_t k = 1; k < classes; ++k) {
      const std::int32_t key = total_order_key(row[k]);
      if (key >= best_key) {  // ties go to the higher class
        best_key = key;
        best = k;
      }
    }
    // Best classes 3, 3, 0, 3 emit dictionary[2] twice: the repeat collapses, and the blank
    // separates the last 3 from the run before it. A class beyond the dictionary adds neither text
    // nor score.
    if (best != 0 && best != previous && best - 1 < dictionary.size()) {
      out.text += dictionary[best - 1];
      sum += row[best];
      ++count;
    }
    // Updated for blanks and classes without an entry too, since either one ends a run.
    previous = best;
  }
  out.confidence = count > 0 ? sum / static_cast<float>(count) : 0.0f;
  return out;
}

Result<RecognizedLine> recognize_text_line(const OcrRecognizer& recognizer, const std::uint8_t* rgba,
                                           std::uint32_t width, std::uint32_t height, const LineBox& box) {
  // The coordinates are unsigned, so an inverted box would wrap round to a huge size; it is given
  // zero width or height instead.
  const std::uint32_t crop_w = box.x1 > box.x0 ? box.x1 - box.x0 : 0;
  const std::uint32_t crop_h = box.y1 > box.y0 ? box.y1 - box.y0 : 0;
  Image8 crop = crop_rgba(rgba, width, height, box.x0, box.y0, crop_w, crop_h, 3);
  const std::uint32_t w = ocr_input_width(crop.width, crop.height);
  Image8 line = (crop.width == w && crop.height == kLineHeight) ? std::move(crop) : resize_triangle(crop, w, kLineHeight);

  // Channel planes one after another, red first, each row-major; values in [-1, 1].
  const std::size_t plane = static_cast<std::size_t>(w) * kLineHeight;
  // The image interleaves its channels, so channel c of pixel i moves from i * 3 + c to c * plane
  // + i. A byte of 0 becomes -1 and 255 becomes 1.
  std::vector<float> input(3 * plane);
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      input[c * plane + i] = (static_cast<float>(line.pixels[i * 3 + c]) - 127.5f) / 127.5f;
  const std::vector<std::int64_t> shape = {1, 3, kLineHeight, static_cast<std::int64_t>(w)};

  OcrSessionSlot& slot = *recognizer.slot;
  // The guard sits outside the try block, so the mutex is still held when the handler sets the
  // poisoned flag. Only an exception sets it; an error returned by run leaves the session usable
  // for the next line.
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.poisoned) return Err("OCR session lock poisoned");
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
    // Steps and classes are the last two dimensions: 1 × 40 × 97 means 40 rows of 97 scores. A
    // negative size becomes 0 before the unsigned cast and decodes to empty text.
    const auto steps = static_cast<std::size_t>(std::max<std::int64_t>(dims[dims.size() - 2], 0));
    const auto classes = static_cast<std::size_t>(std::max<std::int64_t>(dims.back(), 0));
    CtcDecoded decoded = ctc_greedy_decode(output->values, steps, classes, recognizer.dictionary);
    return RecognizedLine{std::move(decoded.text), box, decoded.confidence};
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
}

// Returns a reference to one of its arguments, so both must outlive its use. Without an ideograph,
// Chinese needs a lead of more than 0.1: 0.85 against 0.80 keeps English, 0.95 against 0.80 takes
// Chinese.
const RecognizedLine& choose_line_reading(const RecognizedLine& zh, const RecognizedLine& en) {
  if (has_cjk_ideograph(zh.text)) return zh;
  if (zh.confidence > en.confidence + 0.1f) return zh;
  return en;
}

std::optional<RecognizedLine> recognize_line_best(const OcrEngine& engine, const std::uint8_t* rgba,
                                                  std::uint32_t width, std::uint32_t height, const LineBox& box) {
  auto read = [&](const OcrRecognizer& r) -> std::optional<RecognizedLine> {
    try {
      auto line = recognize_text_line(r, rgba, width, height, box);
      if (line) return std::move(*line);
    } catch (...) {
      // A recogniser that fails abnormally gives no reading; its lock is poisoned.
    }
    return std::nullopt;
  };
  if (engine.same_recognizer) return read(engine.en);
  // Recognisers that share a session but not a dictionary still run it once each, one after the
  // other.
  std::optional<RecognizedLine> en = read(engine.en);
  std::optional<RecognizedLine> zh = read(engine.zh);
  if (!zh) return en;
  if (!en) return zh;
  // The chosen local is copied into the return value before both readings go out of scope.
  return choose_line_reading(*zh, *en);
}

}  // namespace papyrel::pdf_import
