#include "onnx/onnx_env.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace papyrel::onnx {

namespace {

void set_telemetry_off() { ::setenv(kOnnxTelemetryVariable, "1", 1); }

// Before main: setenv is not safe while other threads read the environment.
[[maybe_unused]] const bool kTelemetryOffAtLoad = (set_telemetry_off(), true);

}  // namespace

Result<Ort::Env*> onnx_runtime_env() {
  static std::once_flag once;
  // Never destroyed: sessions kept for the life of the process must not outlive it during static
  // destruction.
  static Ort::Env* env = nullptr;
  static std::string error;
  std::call_once(once, [] {
    // A caller may have replaced the variable after start-up; the value must hold when the
    // runtime reads it.
    const char* value = std::getenv(kOnnxTelemetryVariable);
    if (value == nullptr || std::strcmp(value, "1") != 0) set_telemetry_off();
    try {
      env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "papyrel");
      env->DisableTelemetryEvents();
    } catch (...) {
      error = exception_text(std::current_exception());
      env = nullptr;
    }
  });
  if (env == nullptr) return Err(error);
  return env;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown ONNX Runtime failure";
  }
}

}  // namespace papyrel::onnx
