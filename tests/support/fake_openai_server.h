// Starts tests/support/fake_openai_server.py on 127.0.0.1 for one test (or benchmark) and stops
// it at the end. Header-only so that benchmarks can use it without the test support library.
#pragma once

#include <string>

#include <fmt/format.h>

#include "support/fake_server.h"

namespace papyrel::testing {

class FakeOpenAiServer : public FakeServerProcess {
 public:
  FakeOpenAiServer() : FakeServerProcess("fake_openai_server.py") {}

  // The base URL of one scripted behaviour, e.g. base("stream").
  std::string base(const std::string& scenario) const {
    return fmt::format("http://127.0.0.1:{}/{}", port(), scenario);
  }
};

}  // namespace papyrel::testing
