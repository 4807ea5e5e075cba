// The fixture of the tests that drive the real `papyrel serve` with the real TeX engine: a test is
// skipped where a tool it needs is not installed, and the host's app data and system temporary
// folder (where the engine works) lie in a temp folder of the test.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/serve_session.h"
#include "support/standard_tools.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/process.h"

namespace papyrel::latex {

// The text of a PDF as pdftotext gives it.
inline std::string pdf_text(const std::filesystem::path& pdf) {
  return testing::pdftotext(pdf).value_or("pdftotext failed");
}

class RealEngineFixture : public ::testing::Test {
 protected:
  explicit RealEngineFixture(std::initializer_list<const char*> tools) : tools_(tools) {}

  void SetUp() override {
    for (const char* tool : tools_)
      if (!utils::find_executable(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    std::filesystem::create_directories(work_tmp());
  }

  testing::ServeOptions options() const {
    testing::ServeOptions o{app_data()};
    o.env = {{"TMPDIR", work_tmp().string()}};
    o.working_dir = tmp_.path();
    return o;
  }
  std::filesystem::path app_data() const { return tmp_ / "app"; }
  std::filesystem::path work_tmp() const { return tmp_ / "tmp"; }

  // The PDF a compile answered with ("pdf_base64"), saved as `name`.pdf in the test's folder.
  std::filesystem::path save_answer_pdf(const testing::Answer& a, const std::string& name) const {
    const std::filesystem::path pdf = tmp_ / (name + ".pdf");
    testing::write_text(pdf, utils::base64_decode(a.value["pdf_base64"].get<std::string>()).value_or(""));
    return pdf;
  }

  testing::TempDir tmp_;

 private:
  std::vector<const char*> tools_;
};

}  // namespace papyrel::latex
