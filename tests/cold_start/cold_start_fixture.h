// A fresh installation in a temp folder: an app-data folder with the library manager started on
// it, and a resource folder whose templates/ the test fills. Events are recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/resource_paths.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "store/library_manager.h"

namespace papyrel::cold_start {

struct RecordingHandle : kernel::AppHandle {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
};

class ColdStartTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    kernel::set_resource_dir(std::nullopt);
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
  }
  // A new start of the program on the same folders.
  void start() {
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    std::filesystem::create_directories(app_data());
    ASSERT_TRUE(store::init_vector_db(app_data() / "vector_db.sqlite"));
    kernel::set_resource_dir(tmp_.path() / "resources");
  }

 public:  // case tables arrange files through these
  std::filesystem::path app_data() const { return tmp_.path() / "app"; }
  std::filesystem::path templates() const { return tmp_.path() / "resources" / "templates"; }
  std::string app_log() const { return testing::read_text(app_data() / "logs" / "app.log"); }

 protected:

  testing::TempDir tmp_;
  RecordingHandle handle_;
};

}  // namespace papyrel::cold_start
