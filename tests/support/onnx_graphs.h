// Tiny ONNX models for tests, written by the Debian python3-onnx module: a graph that ignores its
// input's values and always answers with fixed output values, so that the code around a model
// (loading, tensor layout, output parsing, decoding) can be tested without real weights.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace papyrel::testing {

struct FixedOutputModel {
  std::string input_name = "x";
  // Declared input shape; a negative entry is a dynamic dimension.
  std::vector<long long> input_shape = {1, 3, 48, -1};
  std::string output_name = "y";
  std::vector<long long> output_shape;           // the shape of `values`
  std::vector<long long> declared_output_shape;  // empty: the same as output_shape; -1: dynamic
  std::vector<float> values;
};

// Writes the model; nothing (and a message on stderr) when python3-onnx is not available.
bool write_fixed_output_model(const std::filesystem::path& path, const FixedOutputModel& model);

}  // namespace papyrel::testing
