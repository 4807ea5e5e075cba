/*
 * Gives a test its own folder on disk and helpers to fill and read files in it. In TempAppData the
 * tmp_ member outlives the destructor body, so the app-data setting is dropped before the folder
 * is deleted.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/app_data_dir.h"

namespace papyrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "papyrel-test-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl itself, so the real name is known only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec a failed removal is ignored instead of thrown, as an exception leaving a destructor
  // would end the program.
  fs::remove_all(path_, ec);
}

TempAppData::TempAppData() {
  utils::reset_app_data_dir_for_tests();
  fs::create_directories(path());
  utils::set_app_data_dir(path());
}

TempAppData::~TempAppData() { utils::reset_app_data_dir_for_tests(); }

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path testdata_dir() { return fs::path(PAPYREL_TESTDATA_DIR); }

}  // namespace papyrel::testing
