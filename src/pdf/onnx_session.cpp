/*
 * Loads ONNX models through ONNX Runtime and runs them with one float tensor in and one out,
 * turning runtime exceptions into error values. load_onnx_session fills an OnnxSessionImpl with
 * the session and the metadata of its first input and output, then hands it to an OnnxSession that
 * just reads it. A run goes through three try blocks (input, run, output), so the block that
 * catches an exception decides the stage reported. Without the runtime, the same functions are
 * defined as stubs that return errors or empty metadata.
 */
#include "pdf/onnx_session.h"

#include <exception>

#ifdef PAPYREL_HAVE_ONNXRUNTIME
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include "onnx/onnx_env.h"
#endif

namespace papyrel::pdf {

// The separator goes before each entry except the first, so {-1, 3} gives "[-1, 3]" and an empty
// shape gives "[]".
std::string onnx_shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

#ifdef PAPYREL_HAVE_ONNXRUNTIME

struct OnnxSessionImpl {
  // Starts as an empty handle so that the record can exist before the model is loaded;
  // load_onnx_session assigns the real session.
  Ort::Session session{nullptr};
  std::string input_name;
  std::string output_name;
  std::vector<std::int64_t> output_shape;
};

namespace {

// The unexpected value converts to an OnnxResult of whatever type, so runs and loads share this
// helper.
tl::unexpected<OnnxError> fail(OnnxStage stage, std::string message) {
  return tl::unexpected(OnnxError{stage, std::move(message)});
}

}  // namespace

OnnxSession::OnnxSession(std::unique_ptr<OnnxSessionImpl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting through the unique_ptr needs the complete OnnxSessionImpl, which
// the header merely declares.
OnnxSession::~OnnxSession() = default;

// These accessors return references into the impl, valid as long as the session object lives.
const std::string& OnnxSession::first_input_name() const { return impl_->input_name; }
const std::string& OnnxSession::first_output_name() const { return impl_->output_name; }
const std::vector<std::int64_t>& OnnxSession::first_output_shape() const { return impl_->output_shape; }

OnnxResult<OnnxOutput> OnnxSession::run(const std::string& input_name, const std::vector<std::int64_t>& shape,
                                        std::span<float> data, const std::string& output_name) const {
  // Declared outside the try block because the tensor must still exist when the session runs in
  // the next one.
  std::optional<Ort::Value> input;
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The runtime throws when the data holds fewer floats than the shape needs: {1, 3} needs 3.
    // That is reported at the input stage.
    input.emplace(Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(), shape.size()));
  } catch (...) {
    return fail(OnnxStage::input, onnx::exception_text(std::current_exception()));
  }
  std::vector<Ort::Value> outputs;
  const char* in_names[] = {input_name.c_str()};
  const char* out_names[] = {output_name.c_str()};
  try {
    outputs = impl_->session.Run(Ort::RunOptions{nullptr}, in_names, &*input, 1, out_names, 1);
  } catch (...) {
    return fail(OnnxStage::run, onnx::exception_text(std::current_exception()));
  }
  try {
    if (outputs.empty() || !outputs[0].IsTensor()) return fail(OnnxStage::output, "output is not a tensor");
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    // Must come before GetTensorData<float>, which casts the buffer pointer without converting
    // elements.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return fail(OnnxStage::output, "output is not a 32-bit float tensor");
    OnnxOutput out;
    out.shape = info.GetShape();
    const std::size_t count = info.GetElementCount();
    // The tensor moves to the heap before its data pointer is taken. The holder then shares
    // ownership, so the span stays valid for as long as a copy of the result keeps the holder.
    auto value = std::make_shared<Ort::Value>(std::move(outputs[0]));
    out.values = std::span<const float>(value->GetTensorData<float>(), count);
    out.holder = std::move(value);
    return out;
  } catch (...) {
    return fail(OnnxStage::output, onnx::exception_text(std::current_exception()));
  }
}

OnnxResult<OnnxOutput> OnnxSession::run_first_output(const std::string& input_name,
                                                     const std::vector<std::int64_t>& shape,
                                                     std::span<float> data) const {
  return run(input_name, shape, data, impl_->output_name);
}

OnnxResult<std::unique_ptr<OnnxSession>> load_onnx_session(const std::filesystem::path& model,
                                                           std::optional<int> intra_op_threads) {
  auto env = onnx::onnx_runtime_env();
  if (!env) return fail(OnnxStage::options, env.error());
  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
    options->SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    if (intra_op_threads) {
      // The caller's thread budget is all the session may use: no second pool for parallel
      // branches, and idle pool threads sleep instead of spinning on cores that other workers
      // (or the caller's own thread) need.
      options->SetIntraOpNumThreads(*intra_op_threads);
      options->SetInterOpNumThreads(1);
      options->SetExecutionMode(ORT_SEQUENTIAL);
      options->AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
      options->AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    }
  } catch (...) {
    return fail(OnnxStage::options, onnx::exception_text(std::current_exception()));
  }
  auto impl = std::make_unique<OnnxSessionImpl>();
  try {
    // The first star unwraps the result, the second the environment it points to. A missing or
    // unreadable model file throws here and becomes a load error.
    impl->session = Ort::Session(**env, model.c_str(), *options);
    Ort::AllocatorWithDefaultOptions allocator;
    // Both counts are checked before index 0 is used below.
    if (impl->session.GetInputCount() == 0) return fail(OnnxStage::load, "the model declares no input");
    if (impl->session.GetOutputCount() == 0) return fail(OnnxStage::load, "the model declares no output");
    // The runtime returns an owning pointer to the name; the string copies the text before that
    // temporary is freed at the end of the statement.
    impl->input_name = impl->session.GetInputNameAllocated(0, allocator).get();
    impl->output_name = impl->session.GetOutputNameAllocated(0, allocator).get();
    auto type = impl->session.GetOutputTypeInfo(0);
    // A sequence or map output has no tensor shape to read, so output_shape stays empty and the
    // load still succeeds.
    if (type.GetONNXType() == ONNX_TYPE_TENSOR) impl->output_shape = type.GetTensorTypeAndShapeInfo().GetShape();
  } catch (...) {
    return fail(OnnxStage::load, onnx::exception_text(std::current_exception()));
  }
  return std::make_unique<OnnxSession>(std::move(impl));
}

#else  // built without ONNX Runtime: every load fails, so the model paths report themselves absent

// Gives the accessors below, which return references, empty objects to refer to.
struct OnnxSessionImpl {
  std::string none;
  std::vector<std::int64_t> shape;
};

OnnxSession::OnnxSession(std::unique_ptr<OnnxSessionImpl> impl) : impl_(std::move(impl)) {}
OnnxSession::~OnnxSession() = default;
const std::string& OnnxSession::first_input_name() const { return impl_->none; }
const std::string& OnnxSession::first_output_name() const { return impl_->none; }
const std::vector<std::int64_t>& OnnxSession::first_output_shape() const { return impl_->shape; }

OnnxResult<OnnxOutput> OnnxSession::run(const std::string&, const std::vector<std::int64_t>&, std::span<float>,
                                        const std::string&) const {
  return tl::unexpected(OnnxError{OnnxStage::run, "ONNX Runtime is not part of this build"});
}

OnnxResult<OnnxOutput> OnnxSession::run_first_output(const std::string&, const std::vector<std::int64_t>&,
                                                     std::span<float>) const {
  return tl::unexpected(OnnxError{OnnxStage::run, "ONNX Runtime is not part of this build"});
}

OnnxResult<std::unique_ptr<OnnxSession>> load_onnx_session(const std::filesystem::path&, std::optional<int>) {
  return tl::unexpected(OnnxError{OnnxStage::options, "ONNX Runtime is not part of this build"});
}

#endif

}  // namespace papyrel::pdf
