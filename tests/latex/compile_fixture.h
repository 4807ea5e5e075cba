// In-process compile fixture: a fake engine as the resources' "tectonic", the app data folder and
// the system temporary folder in a temp folder of the test, and helpers to compile and to look at
// what a compile left behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/resource_paths.h"
#include "latex/compile/compile_driver.h"
#include "latex/compile/compile_state.h"
#include "latex/fake_engine.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::latex {

class CompileFixture : public ::testing::Test {
 protected:
  CompileFixture() : engine_(tmp_ / "resources" / "bin" / "tectonic", tmp_ / "plan") {}

  void SetUp() override {
    fs::create_directories(work_tmp());
    kernel::set_resource_dir(tmp_ / "resources");
    utils::set_app_data_dir(app_data());
    ::setenv("TMPDIR", work_tmp().c_str(), 1);
    set_compile_time_limit_for_tests(std::chrono::seconds(120));
  }
  void TearDown() override {
    kernel::set_resource_dir(std::nullopt);
    utils::reset_app_data_dir_for_tests();
    ::unsetenv("TMPDIR");
    set_compile_time_limit_for_tests(std::chrono::seconds(120));
  }

  fs::path app_data() const { return tmp_ / "app"; }
  fs::path work_tmp() const { return tmp_ / "tmp"; }

  CompileResult compile(const std::string& source, std::optional<std::string> document_id = std::nullopt,
                        bool background = false) {
    const std::uint64_t ticket = ++COMPILE_TICKET;
    return compile_latex_document(source, document_id, ticket, background);
  }

  std::string app_log() const { return testing::read_text(app_data() / "logs" / "app.log"); }
  bool support_files_saved() const {
    return fs::exists(app_data() / "logs" / "last-preview-compile.tex") ||
           fs::exists(app_data() / "logs" / "last-preview-tectonic.log");
  }
  bool work_folders_left() const { return !fs::is_empty(work_tmp()); }

  testing::TempDir tmp_;
  FakeEngine engine_;
};

inline const char* kDoc = "\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n";

}  // namespace papyrel::latex
