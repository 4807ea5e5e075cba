/*
 * Writes a small ONNX model by generating a Python script that builds it with the onnx module,
 * running that script and checking that the model file is there. The C++ side formats shapes and
 * values as Python literals and pastes them into the script as they are, together with the names
 * and the path, so names and path must be free of quote characters. The script lies beside the
 * model while it runs and is removed afterwards.
 */
#include "support/onnx_graphs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace papyrel::testing {

namespace {

// A negative dimension becomes a quoted name, which onnx reads as a symbolic size: {1, 3, 48, -1}
// gives [1, 3, 48, 'd3'].
std::string dims_text(const std::vector<long long>& dims) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out << ", ";
    if (dims[i] < 0) {
      out << "'d" << i << "'";
    } else {
      out << dims[i];
    }
  }
  out << "]";
  return out.str();
}

}  // namespace

bool write_fixed_output_model(const std::filesystem::path& path, const FixedOutputModel& model) {
  std::ostringstream values;
  // Nine significant digits bring a float back to the same value when read as text.
  values.precision(9);
  values << "[";
  for (std::size_t i = 0; i < model.values.size(); ++i) values << (i ? ", " : "") << model.values[i];
  values << "]";
  const auto& declared = model.declared_output_shape.empty() ? model.output_shape : model.declared_output_shape;
  // An unknown declared size picks the Tile branch: shape divided by itself gives ones, cut to the
  // output's rank as repeats, so the input needs at least as many dimensions as the output. In
  // both branches the mean of the input times zero is added to the values, which ties the output
  // to the input without changing it for finite input.
  const bool dynamic = std::any_of(declared.begin(), declared.end(), [](long long d) { return d < 0; });
  std::ostringstream script;
  script << "import numpy as np\n"
            "import onnx\n"
            "from onnx import helper, TensorProto, numpy_helper\n"
         << "values = np.array(" << values.str() << ", dtype=np.float32).reshape(" << dims_text(model.output_shape)
         << ")\n"
         << "x = helper.make_tensor_value_info('" << model.input_name << "', TensorProto.FLOAT, "
         << dims_text(model.input_shape) << ")\n"
         << "y = helper.make_tensor_value_info('" << model.output_name << "', TensorProto.FLOAT, "
         << dims_text(declared) << ")\n"
         << "nodes = [helper.make_node('ReduceMean', ['" << model.input_name << "'], ['m'], keepdims=0),\n"
            "         helper.make_node('Mul', ['m', 'zero'], ['z']),\n"
            "         helper.make_node('Add', ['values', 'z'], ['sum'])]\n"
            "rank = len(values.shape)\n"
            "if " << (dynamic ? "True" : "False") << ":\n"
            "    # Repeats of 1 computed from the input's shape, so that no output dimension is known\n"
            "    # before a run.\n"
            "    nodes += [helper.make_node('Shape', ['" << model.input_name << "'], ['shape']),\n"
            "              helper.make_node('Div', ['shape', 'shape'], ['ones']),\n"
            "              helper.make_node('Slice', ['ones', 'starts', 'ends'], ['repeats']),\n"
            "              helper.make_node('Tile', ['sum', 'repeats'], ['" << model.output_name << "'])]\n"
            "else:\n"
            "    nodes += [helper.make_node('Identity', ['sum'], ['" << model.output_name << "'])]\n"
         << "init = [numpy_helper.from_array(values, 'values'),\n"
            "        numpy_helper.from_array(np.array(0, dtype=np.float32), 'zero'),\n"
            "        numpy_helper.from_array(np.array([0], dtype=np.int64), 'starts'),\n"
            "        numpy_helper.from_array(np.array([rank], dtype=np.int64), 'ends')]\n"
            "graph = helper.make_graph(nodes, 'fixed', [x], [y], init)\n"
            "m = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 13)])\n"
            "m.ir_version = 8\n"
         << "onnx.save(m, r'''" << path.string() << "''')\n";
  const auto script_path = std::filesystem::path(path).concat(".py");
  {
    // Closed at the end of the block, so the script is complete before python reads it.
    std::ofstream out(script_path);
    out << script.str();
  }
  // The Debian interpreter carries the onnx module; a python earlier on PATH may not.
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command = std::string(python) + " '" + script_path.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string output;
  char buf[512];
  // Reading to the end before pclose keeps the script from blocking on a full pipe; the text is
  // shown if it fails.
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int rc = pclose(pipe);
  std::filesystem::remove(script_path);
  if (rc != 0 || !std::filesystem::exists(path)) {
    std::fprintf(stderr, "[onnx_graphs] could not write %s: %s\n", path.string().c_str(), output.c_str());
    return false;
  }
  return true;
}

}  // namespace papyrel::testing
