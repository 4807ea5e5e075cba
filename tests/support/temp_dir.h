// A temporary folder removed at the end of the test.
#pragma once

#include <filesystem>
#include <string>

namespace papyrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// The shared sample-data folder; tests that need it skip with a clear message when it is absent.
std::filesystem::path testdata_dir();

}  // namespace papyrel::testing
