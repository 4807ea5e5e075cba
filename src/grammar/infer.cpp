/*
 * Carries a sentence from text to correction: `gec_correct_sentence` answers from the cache or
 * takes the model lock, loads the model if none is held, and calls `gec_generate`. That function
 * encodes the text to ids, runs the encoder once and lets one of two loops extend `sequence`,
 * which is then decoded to text. The loop is settled at load time: a non-null `decoder_with_past`
 * session selects the cached one. Errors travel as `Result` messages whose text before the first
 * ": " names the failing step, and the failure log compares just that part.
 */
#include "grammar/infer.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "embedding/tokenizer.h"
#include "utils/app_log.h"
#include "onnx/onnx_env.h"
#include "grammar/model_files.h"
#include "grammar/records.h"

namespace papyrel::grammar {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The sessions start as null handles, so the struct can be created empty and filled step by step
// by `load_gec_model`.
struct GecModel {
  Ort::Session encoder{nullptr};
  Ort::Session decoder{nullptr};
  Ort::Session decoder_with_past{nullptr};  // empty unless cached decoding is used
  std::optional<embedding::Tokenizer> tokenizer;
  // Set back to 0 when the cache layout does not fit.
  std::size_t kv_layers = 0;
  // Stays true when the session was opened and then dropped for its layout; test
  // `decoder_with_past` itself to learn which loop will run.
  bool has_decoder_with_past = false;

  // These vectors own the names whose `c_str()` pointers are handed to the runtime, so they must
  // not change while a run is going on.
  std::vector<std::string> encoder_outputs;
  std::vector<std::string> decoder_outputs;
  std::vector<std::string> past_outputs;  // of the decoder with past
  std::vector<std::string> past_inputs;   // its "past_key_values*" inputs
  bool past_takes_hidden_states = false;  // it declares `encoder_hidden_states`
};

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Built on the first call and never freed, so the reference stays valid even while other statics
// are destroyed at exit.
const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo* info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  return *info;
}

std::vector<std::string> input_names(const Ort::Session& s) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  // The runtime returns each name in a smart pointer that frees it at the end of the statement, so
  // the text is copied into a string at once.
  for (std::size_t i = 0; i < s.GetInputCount(); ++i) names.emplace_back(s.GetInputNameAllocated(i, allocator).get());
  return names;
}

std::vector<std::string> output_names(const Ort::Session& s) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < s.GetOutputCount(); ++i)
    names.emplace_back(s.GetOutputNameAllocated(i, allocator).get());
  return names;
}

// Declared float32 tensor outputs after the first (the cache outputs a run will return).
std::size_t declared_cache_outputs(const Ort::Session& s) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < s.GetOutputCount(); ++i) {
    Ort::TypeInfo info = s.GetOutputTypeInfo(i);
    // Same test as in `as_f32`, so this count, taken before any run, agrees with the number of
    // arrays `present_outputs` yields after one.
    if (info.GetONNXType() == ONNX_TYPE_TENSOR &&
        info.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      ++n;
  }
  return n;
}

Result<Ort::Session> open_session(const fs::path& file, const char* what) {
  // Declared as a null handle outside the `try` so that it is still in scope for the session
  // below; creating the real options can throw and therefore happens inside.
  Ort::SessionOptions options{nullptr};
  try {
    options = Ort::SessionOptions();
    options.SetIntraOpNumThreads(1);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  auto env = onnx::onnx_runtime_env();
  if (!env) return Errf("load {}: {}", what, env.error());
  try {
    return Ort::Session(**env, file.c_str(), options);
  } catch (const std::exception& e) {
    return Errf("load {}: {}", what, e.what());
  }
}

// One run with named inputs; every declared output is returned, in declared order.
Result<std::vector<Ort::Value>> run_session(Ort::Session& session, const std::vector<const char*>& names,
                                            const std::vector<Ort::Value>& values,
                                            const std::vector<std::string>& outputs, const char* what) {
  std::vector<const char*> output_ptrs;
  output_ptrs.reserve(outputs.size());
  for (const auto& name : outputs) output_ptrs.push_back(name.c_str());
  try {
    // Names and values are paired by index and only `values.size()` is passed, so `names` must
    // hold a name for each value in the same order. The results come back in the order of
    // `output_ptrs`, which lets callers treat index 0 as the first declared output.
    return session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), output_ptrs.data(),
                       output_ptrs.size());
  } catch (const std::exception& e) {
    return Errf("{}: {}", what, e.what());
  }
}

// Input tensors view the caller's buffers, which the runtime only reads during the run; every
// buffer outlives the run it is handed to.
Result<Ort::Value> int64_tensor(const std::vector<std::int64_t>& data, const std::vector<std::int64_t>& shape) {
  // The shape may be a temporary, as the callers' `{1, n}` lists are, but `data` must outlive the
  // returned value.
  try {
    return Ort::Value::CreateTensor<std::int64_t>(cpu_memory(), const_cast<std::int64_t*>(data.data()), data.size(),
                                                  shape.data(), shape.size());
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Result<Ort::Value> float_tensor(const F32Array& array) {
  try {
    return Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(array.data.data()), array.data.size(),
                                           array.shape.data(), array.shape.size());
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

// Copies the numbers out of the runtime's buffer, so the array remains usable once the run's
// outputs are released. Gives nullopt for a non-tensor or any element type but float32.
std::optional<F32Array> as_f32(const Ort::Value& value) {
  if (!value.IsTensor()) return std::nullopt;
  auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
  F32Array array;
  array.shape = info.GetShape();
  const float* data = value.GetTensorData<float>();
  array.data.assign(data, data + info.GetElementCount());
  return array;
}

// The first float32 output of three dimensions, in declared order.
Result<F32Array> first_f32_3d_output(const std::vector<Ort::Value>& outputs) {
  for (const Ort::Value& value : outputs) {
    if (!value.IsTensor()) continue;
    auto info = value.GetTensorTypeAndShapeInfo();
    // `as_f32` repeats the two type checks already passed here, so the optional it returns holds a
    // value.
    if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && info.GetShape().size() == 3)
      return *as_f32(value);
  }
  return Err("no 3D f32 logits/hidden in outputs");
}

// Every float32 output after the logits, in declared order.
std::vector<F32Array> present_outputs(const std::vector<Ort::Value>& outputs) {
  std::vector<F32Array> arrays;
  // The logits are skipped by position here, while `first_f32_3d_output` finds them by shape.
  // Outputs of another type are left out, so the arrays behind them move up.
  for (std::size_t i = 1; i < outputs.size(); ++i)
    if (auto a = as_f32(outputs[i])) arrays.push_back(std::move(*a));
  return arrays;
}

// Whether cached decoding can run on this model: the caches of the first step interleave into
// exactly the past inputs, and so do those of every later step.
bool cache_layout_fits(const GecModel& m, std::size_t first_step_cache, std::size_t later_step_cache) {
  // The first step must give four arrays per layer, later steps two. With `kv_layers` 6 and 24
  // first-step arrays, `layers` is min(6, 24 / 4) = 6, so 24 past inputs and 12 later arrays fit.
  // A second decoder that returns all 24 gives 24 / 2 = 12 and is refused.
  const std::size_t layers = std::min(m.kv_layers, first_step_cache / 4);
  return layers > 0 && m.past_inputs.size() == 4 * layers && later_step_cache / 2 == layers;
}

// The decoder's inputs of a first or whole-sequence step.
Result<std::vector<Ort::Value>> decoder_inputs(const std::vector<std::int64_t>& ids, const F32Array& hidden,
                                               const std::vector<std::int64_t>& mask) {
  std::vector<Ort::Value> inputs;
  PAPYREL_TRY(auto ids_t, int64_tensor(ids, {1, static_cast<std::int64_t>(ids.size())}));
  PAPYREL_TRY(auto hidden_t, float_tensor(hidden));
  PAPYREL_TRY(auto mask_t, int64_tensor(mask, {1, static_cast<std::int64_t>(mask.size())}));
  // Pushed in the order of `kDecoderInputNames`; changing one without the other would feed a
  // tensor under the wrong name.
  inputs.push_back(std::move(ids_t));
  inputs.push_back(std::move(hidden_t));
  inputs.push_back(std::move(mask_t));
  return inputs;
}

const std::vector<const char*> kDecoderInputNames{"input_ids", "encoder_hidden_states", "encoder_attention_mask"};

// Re-runs the decoder on the whole generated sequence at every step.
Result<std::size_t> whole_sequence_loop(GecModel& m, const F32Array& hidden, const std::vector<std::int64_t>& mask,
                                        std::vector<std::int64_t>& sequence, std::uint64_t generation) {
  // Step k feeds k tokens, beginning with the start token alone, and uses only the logits of the
  // last position, so each step costs more than the one before.
  std::size_t steps = 0;
  while (steps < kMaxDecoderSteps) {
    if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);
    PAPYREL_TRY(auto inputs, decoder_inputs(sequence, hidden, mask));
    PAPYREL_TRY(auto outputs, run_session(m.decoder, kDecoderInputNames, inputs, m.decoder_outputs, "decoder_init run"));
    PAPYREL_TRY(auto logits, first_f32_3d_output(outputs));
    PAPYREL_TRY(std::uint32_t token, argmax_last_position(logits));
    // Counted before the end test, so the step that yields the end token is included: two tokens
    // and then the end token make 3 steps.
    ++steps;
    if (token == kEndToken) break;
    // The tensors in `inputs` view this vector's buffer, which may move when it grows, so the
    // append has to come after the run; the next pass builds new tensors.
    sequence.push_back(token);
  }
  return steps;
}

// The first step on the decoder, then the decoder with past fed one token and the cache.
Result<std::size_t> cached_loop(GecModel& m, const F32Array& hidden, const std::vector<std::int64_t>& mask,
                                std::vector<std::int64_t>& sequence, std::uint64_t generation) {
  // Kept apart because they live differently: the decoder arrays are replaced after each step, the
  // encoder arrays are set by the first step and reused to the end.
  std::vector<F32Array> decoder_cache;
  std::vector<F32Array> encoder_cache;
  std::size_t steps = 0;
  {
    // Stands for the single start token that `sequence` already holds on entry. The generation was
    // checked by `gec_generate` just before, so this step has no check of its own.
    const std::vector<std::int64_t> start{kDecoderStartToken};
    PAPYREL_TRY(auto inputs, decoder_inputs(start, hidden, mask));
    PAPYREL_TRY(auto outputs,
                run_session(m.decoder, kDecoderInputNames, inputs, m.decoder_outputs, "decoder_init(kv) run"));
    PAPYREL_TRY(auto logits, first_f32_3d_output(outputs));
    PAPYREL_TRY(std::uint32_t token, argmax_last_position(logits));
    std::tie(decoder_cache, encoder_cache) = split_present_kv(present_outputs(outputs), m.kv_layers);
    ++steps;
    // An end token right away leaves `sequence` with the start token only and reports one step.
    if (token == kEndToken) return steps;
    sequence.push_back(token);
  }
  while (steps < kMaxDecoderSteps) {
    if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);
    // `past` holds pointers into the two caches, so neither may be changed until this step's run
    // is over.
    PAPYREL_TRY(auto past, interleave_kv_cache(decoder_cache, encoder_cache, m.past_inputs.size()));
    // Only the newest token is fed, since the earlier ones are represented by the decoder cache.
    const std::vector<std::int64_t> ids{sequence.back()};
    std::vector<const char*> names{"input_ids", "encoder_attention_mask"};
    std::vector<Ort::Value> inputs;
    PAPYREL_TRY(auto ids_t, int64_tensor(ids, {1, 1}));
    PAPYREL_TRY(auto mask_t, int64_tensor(mask, {1, static_cast<std::int64_t>(mask.size())}));
    inputs.push_back(std::move(ids_t));
    inputs.push_back(std::move(mask_t));
    // Passed only when declared, because the runtime rejects a run that names an unknown input.
    if (m.past_takes_hidden_states) {
      PAPYREL_TRY(auto hidden_t, float_tensor(hidden));
      names.push_back("encoder_hidden_states");
      inputs.push_back(std::move(hidden_t));
    }
    // Arrays and names are matched by index alone, so the model must declare its past inputs layer
    // by layer as decoder key, decoder value, encoder key, encoder value. The interleaving above
    // has already ensured that both lists have the same length.
    for (std::size_t i = 0; i < past.size(); ++i) {
      auto tensor = float_tensor(*past[i]);
      if (!tensor) return Errf("kv input {}: {}", m.past_inputs[i], tensor.error());
      names.push_back(m.past_inputs[i].c_str());
      inputs.push_back(std::move(*tensor));
    }
    PAPYREL_TRY(auto outputs, run_session(m.decoder_with_past, names, inputs, m.past_outputs, "decoder_with_past run"));
    PAPYREL_TRY(auto logits, first_f32_3d_output(outputs));
    PAPYREL_TRY(std::uint32_t token, argmax_last_position(logits));
    // The returned arrays replace the decoder cache as a whole and are not appended to it.
    decoder_cache = present_outputs(outputs);  // the old cache is released only after the run
    ++steps;
    if (token == kEndToken) break;
    sequence.push_back(token);
  }
  return steps;
}

// Guards `g_model` and is held through loading and generation, not just while the pointer is read.
std::mutex g_model_mutex;
// Set only after a complete load, so a failed load leaves it null and the next uncached sentence
// tries again.
std::shared_ptr<GecModel> g_model;

// The failing step last written to the app log; empty once a sentence was corrected again.
std::mutex g_logged_failure_mutex;
std::string g_logged_failure;

// "load encoder: no such file: x" gives "load encoder"; a message without ": " is returned whole
// and so counts as its own step.
std::string failing_step(std::string_view message) {
  const std::size_t colon = message.find(": ");
  return std::string(colon == std::string_view::npos ? message : message.substr(0, colon));
}

// Every sentence of a check meets the same broken model; its cause goes to the log once.
void log_model_failure(const GecError& error) {
  std::string step = failing_step(error.message);
  {
    // Comparing and storing happen under one lock, so two threads that report the same step write
    // one line between them; the log is written after the lock is released.
    std::lock_guard lock(g_logged_failure_mutex);
    if (step == g_logged_failure) return;
    g_logged_failure = std::move(step);
  }
  const char* what = error.kind == GecFailure::ModelUnavailable ? "model unavailable" : "model run failed";
  utils::append_app_log(fmt::format("[gec] {}; sentences go unchecked: {}", what, error.message));
}

void forget_logged_failure() {
  std::lock_guard lock(g_logged_failure_mutex);
  g_logged_failure.clear();
}

}  // namespace

Result<std::uint32_t> argmax_last_position(const F32Array& logits) {
  if (logits.shape.size() != 3 || logits.shape[0] <= 0 || logits.shape[1] <= 0 || logits.shape[2] <= 0)
    return Err("empty logits");
  const auto positions = static_cast<std::size_t>(logits.shape[1]);
  const auto vocab = static_cast<std::size_t>(logits.shape[2]);
  // For shape [1, 3, 5] the last row starts at (3 - 1) * 5 = 10 and covers elements 10 to 14, so
  // the data must hold at least 15 values. A shorter buffer is reported as empty logits, not read
  // past its end.
  const std::size_t row = (positions - 1) * vocab;
  if (row + vocab > logits.data.size()) return Err("empty logits");
  // Starting at minus infinity with a strict comparison means that a row of nothing but minus
  // infinity also leaves index 0.
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t index = 0;
  for (std::size_t v = 0; v < vocab; ++v) {
    if (logits.data[row + v] > best) {
      best = logits.data[row + v];
      index = static_cast<std::uint32_t>(v);
    }
  }
  return index;
}

// Matching the decoder key alone counts a layer once: "present.0.decoder.key" counts, while
// "present.0.decoder.value" and "present.0.encoder.key" do not.
std::size_t count_kv_layers(const std::vector<std::string>& output_names) {
  std::size_t n = 0;
  for (const auto& name : output_names)
    if (name.starts_with("present.") && name.ends_with(".decoder.key")) ++n;
  return n;
}

std::vector<std::string> past_input_names(const std::vector<std::string>& input_names) {
  std::vector<std::string> names;
  for (const auto& name : input_names)
    if (name.starts_with("past_key_values")) names.push_back(name);
  return names;
}

std::pair<std::vector<F32Array>, std::vector<F32Array>> split_present_kv(const std::vector<F32Array>& entries,
                                                                         std::size_t layers) {
  std::vector<F32Array> decoder_cache;
  std::vector<F32Array> encoder_cache;
  for (std::size_t i = 0; i < layers; ++i) {
    // With 6 layers the last one reads entries 20 to 23, so 24 entries are needed; with 23 that
    // layer is left out whole, and the shortage surfaces later as a length mismatch in
    // `interleave_kv_cache`.
    if (4 * i + 3 >= entries.size()) continue;
    decoder_cache.push_back(entries[4 * i]);
    decoder_cache.push_back(entries[4 * i + 1]);
    encoder_cache.push_back(entries[4 * i + 2]);
    encoder_cache.push_back(entries[4 * i + 3]);
  }
  return {std::move(decoder_cache), std::move(encoder_cache)};
}

// The result points into the two arguments and copies no array data, so both vectors must stay
// alive and unchanged while it is in use.
Result<std::vector<const F32Array*>> interleave_kv_cache(const std::vector<F32Array>& decoder_cache,
                                                         const std::vector<F32Array>& encoder_cache,
                                                         std::size_t past_input_count) {
  std::vector<const F32Array*> interleaved;
  bool encoder_short = false;
  for (std::size_t l = 0; 2 * l + 1 < decoder_cache.size(); ++l) {
    // The flag makes a short encoder cache an error even if the count happens to match: 12 decoder
    // and 10 encoder arrays stop the loop at 20 entries, which would otherwise pass for a model
    // with 20 past inputs.
    if (2 * l + 1 >= encoder_cache.size()) {
      encoder_short = true;
      break;
    }
    interleaved.push_back(&decoder_cache[2 * l]);
    interleaved.push_back(&decoder_cache[2 * l + 1]);
    interleaved.push_back(&encoder_cache[2 * l]);
    interleaved.push_back(&encoder_cache[2 * l + 1]);
  }
  if (encoder_short || interleaved.size() != past_input_count) {
    return Errf("KV cache length mismatch: model expects {} past inputs, got {} (dec={}, enc={})", past_input_count,
                interleaved.size(), decoder_cache.size(), encoder_cache.size());
  }
  return interleaved;
}

Result<std::shared_ptr<GecModel>> load_gec_model(const fs::path& folder) {
  auto model = std::make_shared<GecModel>();
  PAPYREL_TRY(model->encoder, open_session(folder / kGecEncoderFile, "encoder"));
  PAPYREL_TRY(model->decoder, open_session(folder / kGecDecoderFile, "decoder_init"));
  auto tokenizer = embedding::Tokenizer::from_file(folder / kGecTokenizerFile);
  if (!tokenizer) return Errf("tokenizer: {}", tokenizer.error());
  model->tokenizer = std::move(*tokenizer);
  try {
    model->encoder_outputs = output_names(model->encoder);
    model->decoder_outputs = output_names(model->decoder);
    // Cached decoding needs a first decoder that returns its cache; without "present." outputs the
    // second decoder file is not even opened.
    const bool decoder_has_present = std::any_of(model->decoder_outputs.begin(), model->decoder_outputs.end(),
                                                 [](const std::string& n) { return n.starts_with("present."); });
    if (decoder_has_present && has_gec_kv_decoder_file(folder)) {
      // Held in a local until its layout is checked. A file that is present but cannot be opened
      // fails the whole load; only a layout that does not fit falls back to whole-sequence
      // decoding.
      PAPYREL_TRY(Ort::Session past, open_session(folder / kGecDecoderWithPastFile, "decoder_with_past"));
      model->has_decoder_with_past = true;
      model->past_outputs = output_names(past);
      const auto inputs = input_names(past);
      model->past_inputs = past_input_names(inputs);
      model->past_takes_hidden_states =
          std::find(inputs.begin(), inputs.end(), "encoder_hidden_states") != inputs.end();
      model->kv_layers = count_kv_layers(model->past_outputs);
      if (cache_layout_fits(*model, declared_cache_outputs(model->decoder), declared_cache_outputs(past))) {
        // Filling this handle is what switches `gec_generate` to `cached_loop`.
        model->decoder_with_past = std::move(past);
      } else {
        // A cache the loop cannot hand back would fail every sentence at its second step.
        utils::log_stderr(fmt::format(
            "[gec] kv_cache: decoder_with_past does not fit the cache layout (kv_layers={} past_inputs={}); "
            "decoding whole sequences",
            model->kv_layers, model->past_inputs.size()));
        model->kv_layers = 0;
      }
    }
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return model;
}

GecModelInfo describe_gec_model(const GecModel& model) {
  return {static_cast<bool>(model.decoder_with_past), model.kv_layers, model.has_decoder_with_past};
}

Result<std::string> gec_generate(GecModel& m, std::string_view sentence, std::uint64_t generation,
                                 GecSentenceTimings* timings) {
  const auto start = Clock::now();
  if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);
  auto encoding = m.tokenizer->encode(sentence);
  if (!encoding) return Errf("encode: {}", encoding.error());
  // Widened to 64 bits because the model inputs are int64 tensors. Tensors view both vectors, and
  // `mask` is needed again by each decoder step, so they live until the function returns.
  std::vector<std::int64_t> ids(encoding->ids.begin(), encoding->ids.end());
  std::vector<std::int64_t> mask(encoding->attention_mask.begin(), encoding->attention_mask.end());
  const auto n = static_cast<std::int64_t>(ids.size());

  const auto encoder_start = Clock::now();
  // Declared outside the block so that this copy survives while the encoder's own tensors are
  // released at the block's end.
  F32Array hidden;
  {
    std::vector<Ort::Value> inputs;
    PAPYREL_TRY(auto ids_t, int64_tensor(ids, {1, n}));
    PAPYREL_TRY(auto mask_t, int64_tensor(mask, {1, n}));
    inputs.push_back(std::move(ids_t));
    inputs.push_back(std::move(mask_t));
    PAPYREL_TRY(auto values, run_session(m.encoder, {"input_ids", "attention_mask"}, inputs, m.encoder_outputs,
                                         "encoder run"));
    PAPYREL_TRY(hidden, first_f32_3d_output(values));
  }
  const double encoder_ms = ms_since(encoder_start);
  if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);

  // Both loops rely on finding the start token here and append to it.
  std::vector<std::int64_t> sequence{kDecoderStartToken};
  const auto loop_start = Clock::now();
  const bool cached = static_cast<bool>(m.decoder_with_past);
  PAPYREL_TRY(std::size_t steps, cached ? cached_loop(m, hidden, mask, sequence, generation)
                                        : whole_sequence_loop(m, hidden, mask, sequence, generation));
  const double loop_ms = ms_since(loop_start);

  // The start token is still in front; the end token is not included, since the loops stop before
  // appending it. Reaching the step limit is no error: the tokens so far are decoded.
  std::vector<std::uint32_t> out(sequence.begin(), sequence.end());
  auto text = m.tokenizer->decode(out, true);
  if (!text) return Errf("decode: {}", text.error());
  // Written only on success, so after an error the caller's struct is unchanged. The values are
  // assigned by position and must follow the field order of `GecSentenceTimings`.
  if (timings != nullptr) {
    *timings = {ms_since(start), encoder_ms, loop_ms, ids.size(), steps, cached};
  }
  return std::move(*text);
}

tl::expected<std::string, GecError> gec_correct_sentence(std::string_view sentence, std::uint64_t generation) {
  // All failing returns pass through here so that model failures reach the log; a cancellation
  // says nothing about the model and is not logged.
  auto fail = [](GecFailure kind, std::string message) {
    GecError error{kind, std::move(message)};
    if (kind != GecFailure::Cancelled) log_model_failure(error);
    return tl::unexpected<GecError>(std::move(error));
  };
  if (!is_gec_generation_current(generation)) return fail(GecFailure::Cancelled, kGecCancelled);
  const std::string key(sentence);
  // A hit returns before the model lock is requested, so known sentences do not wait for one being
  // corrected.
  if (auto hit = gec_sentence_cache().get(key)) return std::move(*hit);

  // Searched before taking the lock, so the file probes do not hold up a running correction; the
  // path is used only if no model is loaded yet.
  auto folder = resolve_gec_model_dir();
  if (!folder) return fail(GecFailure::ModelUnavailable, kGecModelDirNotFound);

  std::lock_guard lock(g_model_mutex);
  // Waiting for the lock can last as long as another sentence's correction, so the generation may
  // have changed meanwhile.
  if (!is_gec_generation_current(generation)) return fail(GecFailure::Cancelled, kGecCancelled);
  if (!g_model) {
    auto loaded = load_gec_model(*folder);
    if (!loaded) return fail(GecFailure::ModelUnavailable, loaded.error());
    g_model = std::move(*loaded);
  }
  auto corrected = gec_generate(*g_model, sentence, generation);
  if (!corrected) {
    const bool cancelled = corrected.error().code == ErrorCode::cancelled;
    return fail(cancelled ? GecFailure::Cancelled : GecFailure::RunFailed, corrected.error());
  }
  forget_logged_failure();
  // Only successes are stored, so a sentence that failed or was cancelled is tried again on the
  // next request.
  gec_sentence_cache().put(key, *corrected);
  return std::move(*corrected);
}

std::optional<std::string> GecSentenceCache::get(const std::string& sentence) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(sentence);
  if (it == map_.end()) return std::nullopt;
  // Returned as a copy, because another thread may evict the entry once the lock is released.
  return it->second;
}

void GecSentenceCache::put(const std::string& sentence, const std::string& correction) {
  std::lock_guard lock(mutex_);
  // With the defaults, an insert at 512 entries first removes 128 and leaves 385. The order is
  // that of the hash map, not of age, and a full map is trimmed even when the key is already
  // present.
  if (map_.size() >= capacity_) {
    for (std::size_t i = 0; i < evict_ && !map_.empty(); ++i) map_.erase(map_.begin());
  }
  map_.insert_or_assign(sentence, correction);
}

std::size_t GecSentenceCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void GecSentenceCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

GecSentenceCache& gec_sentence_cache() {
  static GecSentenceCache cache;
  return cache;
}

// Waits for a running correction to finish, then drops the cached answers as well, since they came
// from the model being forgotten.
void reset_gec_model_for_tests() {
  std::lock_guard lock(g_model_mutex);
  g_model.reset();
  gec_sentence_cache().clear();
  forget_logged_failure();
}

}  // namespace papyrel::grammar
