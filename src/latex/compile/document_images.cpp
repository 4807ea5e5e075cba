#include "latex/compile/document_images.h"

#include <fmt/format.h>

#include "documents/document_assets.h"

namespace papyrel::latex {

namespace fs = std::filesystem;

namespace {

// A path in double quotes, with backslashes and double quotes escaped by a backslash.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Status copy_document_images(std::string_view document_id, const fs::path& work_dir) {
  PAPYREL_TRY(const fs::path source, documents::document_images_dir(document_id));
  std::error_code ec;
  if (!fs::exists(fs::status(source, ec))) return Ok();  // no pictures: nothing copied, nothing created
  const fs::path target = work_dir / "assets";
  fs::create_directories(target, ec);
  if (ec) return Errf("Failed to create assets dir: {}", ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return Errf("Failed to read assets: {}", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("Failed to read entry: {}", ec.message());
    // Regular files only, and no link leading out of the folder: a planted link must not carry
    // another file of the user's into the compile.
    if (!documents::asset_file_inside(source, it->path())) continue;
    const fs::path name = it->path().filename();
    if (name.empty()) return Err("Invalid filename");
    std::error_code copy_ec;
    fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) return Errf("Failed to copy {}: {}", quoted(it->path()), copy_ec.message());
    const std::string text = name.string();
    if (text.find('_') == std::string::npos) continue;
    std::string alias = text;
    for (char& c : alias)
      if (c == '_') c = '-';
    const fs::path alias_path = target / alias;
    std::error_code exists_ec;
    if (fs::exists(fs::symlink_status(alias_path, exists_ec))) continue;
    fs::copy_file(it->path(), alias_path, copy_ec);
    if (copy_ec) return Errf("Failed to copy asset alias {}: {}", quoted(alias_path), copy_ec.message());
  }
  return Ok();
}

}  // namespace papyrel::latex
