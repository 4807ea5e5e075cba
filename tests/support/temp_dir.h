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

// The app-data folder "app" in a temporary folder of its own, used by the process from the making
// of this object to its end (then the app-data folder is chosen afresh).
class TempAppData {
 public:
  TempAppData();
  ~TempAppData();
  TempAppData(const TempAppData&) = delete;
  TempAppData& operator=(const TempAppData&) = delete;
  std::filesystem::path path() const { return tmp_.path() / "app"; }

 private:
  TempDir tmp_;
};

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// The shared sample-data folder; tests that need it skip with a clear message when it is absent.
std::filesystem::path testdata_dir();

}  // namespace papyrel::testing
