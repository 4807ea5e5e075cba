// A thin layer over ONNX Runtime for the page models of this module (the OCR recognisers and the
// layout model): one process-wide runtime environment, sessions loaded from a file on the CPU, and
// single-input runs on 32-bit float tensors. Each failure says at which stage it happened, so that
// every caller can put its own prefix on the runtime's text.
//
// A session may be run from several threads at once. Nothing here throws: runtime exceptions become
// error values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace papyrel::pdf {

enum class OnnxStage {
  options,  // the runtime environment or the session options
  load,     // reading the model file into a session
  input,    // building the input tensor
  run,      // inference
  output,   // reading the output tensor
};

struct OnnxError {
  OnnxStage stage = OnnxStage::load;
  std::string message;  // the runtime's own text
};

template <class T>
using OnnxResult = tl::expected<T, OnnxError>;

// One output tensor of a run, read as 32-bit floats. Keeps the runtime's buffer alive.
struct OnnxOutput {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
  std::shared_ptr<void> holder;
};

struct OnnxSessionImpl;

class OnnxSession {
 public:
  explicit OnnxSession(std::unique_ptr<OnnxSessionImpl> impl);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Names of the model's first declared input and output.
  const std::string& first_input_name() const;
  const std::string& first_output_name() const;
  // The declared shape of the first output: one entry per dimension, -1 where it is dynamic;
  // empty when the output declares no tensor shape.
  const std::vector<std::int64_t>& first_output_shape() const;

  // Runs the model with one float input of `shape` over `data` (not copied; it must outlive the
  // call) and reads the output named `output_name`.
  OnnxResult<OnnxOutput> run(const std::string& input_name, const std::vector<std::int64_t>& shape,
                             std::span<float> data, const std::string& output_name) const;
  // The same, reading the model's first output (by index).
  OnnxResult<OnnxOutput> run_first_output(const std::string& input_name, const std::vector<std::int64_t>& shape,
                                          std::span<float> data) const;

 private:
  std::unique_ptr<OnnxSessionImpl> impl_;
};

// A tensor shape as text: "[1, 40]".
std::string onnx_shape_text(const std::vector<std::int64_t>& shape);

// Loads a model on the CPU with every graph optimisation. With a thread count, the session runs
// its operators on at most that many threads (the caller's own included), one after the other,
// and never spins while idle; without one, the runtime's default pool is used. A model that
// declares no input or no output is refused at the load stage.
OnnxResult<std::unique_ptr<OnnxSession>> load_onnx_session(const std::filesystem::path& model,
                                                           std::optional<int> intra_op_threads);

}  // namespace papyrel::pdf
