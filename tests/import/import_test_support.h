// In-process import tests: a temp app-data folder with the library database and the embedder set
// up, and an application handle that records "import-progress" events.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/app_handle.h"
#include "embedding/provisioning.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/files.h"
#include "store/library_manager.h"

namespace papyrel::import {

namespace fs = std::filesystem;

class RecordingHandle : public kernel::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::function<void(const nlohmann::ordered_json&)> hook;
    {
      std::lock_guard lock(mutex_);
      if (event != "import-progress") return;
      events_.push_back(payload);
      hook = on_event;
    }
    if (hook) hook(payload);
  }
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["message"].get<std::string>());
    return out;
  }
  bool saw(const std::string& message) {
    for (const auto& m : messages())
      if (m == message) return true;
    return false;
  }
  // Called after each event is recorded (outside the lock).
  std::function<void(const nlohmann::ordered_json&)> on_event;

 private:
  std::mutex mutex_;
  std::vector<nlohmann::ordered_json> events_;
};

class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path resources = PAPYREL_RESOURCES_DIR;
    if (!fs::exists(resources / "tokenizer.json"))
      GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    app_ = tmp_.path() / "app";
    folder_ = tmp_.path() / "papers";
    fs::create_directories(app_);
    fs::create_directories(folder_);
    embedding::set_embedding_resource_dir(resources);
    init_store(false);
  }
  void TearDown() override {
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
  }

  // Start-up of the library database; with `legacy`, an older vector_db.sqlite is present first.
  void init_store(bool legacy) {
    store::reset_library_state_for_tests();
    if (legacy) {
      ASSERT_TRUE(store::ensure_schema(store::StorePath(app_ / "vector_db.sqlite")));
    }
    ASSERT_TRUE(store::init_vector_db(app_ / "vector_db.sqlite"));
  }

  nlohmann::json read_json(const fs::path& path) {
    auto text = utils::read_file(path);
    EXPECT_TRUE(text) << path;
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  fs::path data_dir(const std::string& library) const { return app_ / "libraries" / library; }

  testing::TempDir tmp_;
  fs::path app_;
  fs::path folder_;
};

// For tests that drive the real binary: a temp folder holding `app_` (the app-data folder, which
// the host makes) and `folder_` (made here) for the PDFs; skipped when the tokenizer is absent.
class ServedImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
      GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
    app_ = tmp_ / "app";
    folder_ = tmp_ / "papers";
    fs::create_directories(folder_);
  }
  nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(utils::read_file(path).value()); }

  testing::TempDir tmp_;
  fs::path app_;
  fs::path folder_;
};

}  // namespace papyrel::import
