// The DOCX import on an archive of fuzzed bytes: package checks, parts, body walk, notes, images.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "docx/import/read.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_docx_reader(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return (dir / ("papyrel-fuzz-docx-" + std::to_string(::getpid()) + ".docx")).string();
  }();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool whole = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!whole) return 0;
  // Pictures are "stored" nowhere: the saver only answers a name, so the walk links them.
  docx::DocxAssetSaver saver = [](const std::string&, const std::string& name,
                                                  std::string_view) -> Result<std::string> {
    return "assets/images/fuzz/" + name;
  };
  (void)docx::docx_read_document(path, std::optional<std::string>("fuzz"), saver);
  return 0;
}

}  // namespace papyrel::fuzz
