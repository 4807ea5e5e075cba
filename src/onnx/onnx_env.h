// The one ONNX Runtime environment of the process, shared by the page models (OCR, layout) and the
// grammar model, made on first use and kept until the process ends.
//
// The runtime ships with a telemetry system that starts when the first environment is created: it
// reads the machine id, keeps a device id and an event database under ~/.cache, writes a debug log
// to /tmp and uploads events to its collector, which begins with DNS look-ups of the collector's
// name. The runtime's own switch, `DisableTelemetryEvents`, only stops events after the system has
// started; what keeps it from starting is the variable ORT_DISABLE_TELEMETRY, which the runtime
// reads when the environment is created. This module sets that variable while the process is still
// single-threaded (a static initialiser, so every program that can reach the runtime through here
// has it set before main), checks it again before creating the environment, and calls the switch
// as well.
#pragma once

#include <exception>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "utils/result.h"

namespace papyrel::onnx {

inline constexpr const char* kOnnxTelemetryVariable = "ORT_DISABLE_TELEMETRY";

// The environment, or the runtime's text when it could not be created (the same text on every
// later call: creation is tried once).
Result<Ort::Env*> onnx_runtime_env();

// The text of an exception the runtime threw ("unknown ONNX Runtime failure" for one that is not
// a std::exception).
std::string exception_text(std::exception_ptr e);

}  // namespace papyrel::onnx
