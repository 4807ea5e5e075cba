// A private folder in the system's temporary folder for the files of one job, removed
// with everything in it when its owner goes, however the work ends.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

class ScopedTempFolder {
 public:
  // A new folder "<temporary folder>/<prefix>XXXXXX" (the X's made unique); the error is the
  // system's message.
  static Result<ScopedTempFolder> create(std::string_view prefix);

  ScopedTempFolder(ScopedTempFolder&& other) noexcept;
  ScopedTempFolder& operator=(ScopedTempFolder&&) = delete;
  ~ScopedTempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScopedTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace papyrel::utils
