/*
 * Turns a document id and a relative path or requested name into a file in the document's image
 * folder, and reads, writes, lists or removes it there. Saves go through created_images_dir and
 * then write_new_asset, which stages the bytes and links them under the first free name of a
 * NameSequence. Reads pass the text checks of asset_path first and then asset_file_inside, which
 * needs a file that exists. Deleting uses the text checks alone, so a missing file is no error.
 * The clipboard commands take their bytes from the same read or from decoded Base64.
 */
#include "documents/document_assets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/app_data_dir.h"
#include "utils/clipboard.h"
#include "utils/encoding.h"
#include "utils/file_access.h"
#include "utils/files.h"
#include "utils/image.h"
#include "utils/text.h"
#include "utils/unique_fd.h"

namespace papyrel::documents {

namespace fs = std::filesystem;

namespace {

// The slash is part of the prefix, so "assets" alone or "assetsx/a.png" does not match. The saves
// put the same prefix before the stored name, so their results have the form the path checks
// expect.
constexpr std::string_view kAssetsPrefix = "assets/";

// One write may take only part of the bytes, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated. Success is reported only after fsync, so that an error the
// system finds while flushing still fails the save.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return Err(std::strerror(errno));
  return Ok();
}

// The names tried for a new asset: the sanitised name, then stem_2.ext, stem_3.ext, ...
class NameSequence {
 public:
  explicit NameSequence(std::string_view requested) : name_(sanitize_asset_file_name(requested)) {
    // Sanitising keeps dots, so "." and ".." come through it unchanged and have to be replaced
    // here: as path parts they would name folders.
    if (name_.empty() || name_ == "." || name_ == "..") name_ = "file";
    // Only the last dot splits the name: "a.tar.gz" gives the stem "a.tar" and the extension "gz",
    // so its second name is "a.tar_2.gz". A leading dot does not split, which makes ".png" all
    // stem.
    const std::size_t dot = name_.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      stem_ = name_;
    } else {
      stem_ = name_.substr(0, dot);
      extension_ = name_.substr(dot + 1);
    }
    if (stem_.empty()) stem_ = "file";
  }
  // The first call gives the name unchanged and the second gives "_2", because the counter starts
  // at 1 and is raised on each call. There is no upper limit; the callers stop at the first free
  // name or at an error other than "exists".
  std::string next() {
    const std::uint64_t n = counter_++;
    if (n == 1) return name_;
    std::string candidate = stem_ + "_" + std::to_string(n);
    if (!extension_.empty()) candidate += "." + extension_;
    return candidate;
  }

 private:
  std::string name_;
  std::string stem_;
  std::string extension_;
  std::uint64_t counter_ = 1;
};

// Creates the file directly under the first free name (O_EXCL), for folders where the staged
// file cannot be linked (another file system, no hard links); a failed write removes it again.
Result<std::string> write_exclusive(const fs::path& dir, NameSequence names, std::string_view bytes) {
  for (;;) {
    const std::string name = names.next();
    const fs::path target = dir / name;
    // O_EXCL makes the open itself the test for a free name. Checking first and opening later
    // would let another save take the name in between.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Err(std::strerror(errno));
    }
    utils::UniqueFd file(fd);
    if (auto st = write_all(fd, bytes); !st) {
      ::unlink(target.c_str());
      return Err(st.error());
    }
    return name;
  }
}

// Writes the bytes to a staging file, then links it under the first free name of the sequence
// (link refuses an existing name, so the choice and the creation are one step).
Result<std::string> write_new_asset(const fs::path& dir, std::string_view requested_name, std::string_view bytes) {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  // The staging folder lies beside the images folder under the same assets folder, because a hard
  // link can only be made within one file system.
  const fs::path staging = app_data / "assets" / ".staging";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Err(ec.message());
  std::string temp = (staging / "incoming-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err(std::strerror(errno));
  // Removes the staging name on every return from here on. After a successful link the asset keeps
  // its bytes, since the link is a second name for the same file. It holds a reference to temp, so
  // it must be declared after it.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } remove_temp{temp};
  {
    utils::UniqueFd file(fd);
    PAPYREL_CHECK(write_all(fd, bytes));
    // mkostemp creates the file readable by its owner only, and the linked asset shares that mode,
    // so it is widened before the link is made.
    if (::fchmod(fd, 0644) != 0) return Err(std::strerror(errno));
  }
  NameSequence names(requested_name);
  for (;;) {
    const std::string name = names.next();
    const fs::path target = dir / name;
    // This only skips names already seen to be taken. The link below decides, and its EEXIST
    // covers a name taken between the two calls.
    if (utils::entry_exists(target)) continue;
    if (::link(temp.c_str(), target.c_str()) == 0) return name;
    if (errno == EEXIST) continue;
    // Any other link error leads to a direct write. It gets a fresh sequence, so the search for a
    // free name starts again at the unnumbered one.
    return write_exclusive(dir, NameSequence(requested_name), bytes);
  }
}

// The file name the relative path names (the file-name rule), or "Invalid asset path".
Result<std::string> asset_file_name(std::string_view relative_path) {
  // Works on the path as given, not on the normalised copy the validator tests.
  // "assets/assets/a.png" and "assets//a.png" both give "a.png", while "assets/sub/a.png",
  // "/assets/a.png" and "assets\a.png" pass the validator but are refused here because a separator
  // is left.
  std::string_view rest = relative_path;
  while (rest.substr(0, kAssetsPrefix.size()) == kAssetsPrefix) rest.remove_prefix(kAssetsPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest.find("..") != std::string_view::npos || rest.find_first_of("/\\") != std::string_view::npos)
    return Err("Invalid asset path");
  return std::string(rest);
}

// Checks id and relative path and gives the asset's path in the document's folder (not checked
// on disk).
Result<fs::path> asset_path(std::string_view document_id, std::string_view relative_path) {
  // The order of these steps decides which message the caller sees: a bad id comes before a bad
  // path, and both come before a missing app data directory.
  PAPYREL_CHECK(validate_document_id(document_id));
  PAPYREL_CHECK(validate_asset_relative_path(relative_path));
  PAPYREL_TRY(fs::path dir, document_images_dir(document_id));
  PAPYREL_TRY(std::string name, asset_file_name(relative_path));
  return dir / name;
}

Result<fs::path> created_images_dir(std::string_view document_id) {
  PAPYREL_TRY(fs::path dir, document_images_dir(document_id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("Failed to create assets dir: {}", ec.message());
  return dir;
}

Result<std::string> decode_base64_argument(const std::string& base64_data) {
  auto bytes = utils::base64_decode(utils::trim(base64_data));
  if (!bytes) return Errf("Invalid base64: {}", bytes.error());
  return std::move(*bytes);
}

// The picture is decoded and encoded again whatever its format, so the clipboard gets PNG in each
// case. A failure to encode is reported as "clipboard write", like a failure of the clipboard
// itself.
Status copy_image_to_clipboard(std::string_view bytes) {
  auto image = utils::decode_image(bytes);
  if (!image) return Errf("decode image: {}", image.error());
  auto png = utils::encode_png(*image);
  if (!png) return Errf("clipboard write: {}", png.error());
  if (auto st = utils::copy_png_to_clipboard(*png); !st) return Errf("clipboard write: {}", st.error());
  return Ok();
}

}  // namespace

Status validate_document_id(std::string_view document_id) {
  if (document_id.empty() || document_id.find("..") != std::string_view::npos ||
      document_id.find_first_of("/\\") != std::string_view::npos)
    return Err("Invalid document id");
  return Ok();
}

// Normalises a copy for the test only. "assets/" with no file name passes here and is refused
// later by asset_file_name.
Status validate_asset_relative_path(std::string_view relative_path) {
  std::string normal(relative_path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  const std::size_t start = normal.find_first_not_of('/');
  normal = start == std::string::npos ? std::string() : normal.substr(start);
  if (normal.empty() || normal.rfind(kAssetsPrefix, 0) != 0 || normal.find("..") != std::string::npos)
    return Err("Invalid relative path; must be like assets/filename.png");
  return Ok();
}

// Reads whole code points, not bytes, so a character of several bytes becomes a single "_": "é
// 1.png" gives "__1.png", one for the letter and one for the space.
std::string sanitize_asset_file_name(std::string_view requested_name) {
  std::string out;
  out.reserve(requested_name.size());
  std::size_t i = 0;
  while (i < requested_name.size()) {
    const char32_t c = utils::next_code_point(requested_name, i);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

Result<fs::path> document_images_dir(std::string_view document_id) {
  PAPYREL_CHECK(validate_document_id(document_id));
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  return app_data / "assets" / "images" / std::string(document_id);
}

Result<std::string> save_document_asset_bytes(std::string_view document_id, std::string_view requested_name,
                                              std::string_view bytes) {
  PAPYREL_TRY(fs::path dir, created_images_dir(document_id));
  auto name = write_new_asset(dir, requested_name, bytes);
  if (!name) return Errf("Failed to write asset: {}", name.error());
  return std::string(kAssetsPrefix) + *name;
}

// Both paths are made canonical, since the folder may itself be reached through a link and the
// comparison of parents would then fail. A link to another file in the same folder is accepted,
// and the result is the path of its target.
std::optional<fs::path> asset_file_inside(const fs::path& images_dir, const fs::path& entry) {
  std::error_code ec;
  const fs::path file = fs::canonical(entry, ec);
  if (ec) return std::nullopt;
  const fs::path dir = fs::canonical(images_dir, ec);
  if (ec || file.parent_path() != dir || !fs::is_regular_file(fs::status(file, ec))) return std::nullopt;
  return file;
}

Result<fs::path> resolve_document_asset_path(std::string_view document_id, std::string_view relative_path) {
  PAPYREL_TRY(fs::path path, asset_path(document_id, relative_path));
  struct stat st {};
  // Checked before the links are resolved, so that a missing file or a folder gets its system
  // error text instead of "Invalid asset path".
  if (::stat(path.c_str(), &st) != 0) return Errf("Failed to read asset: {}", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Errf("Failed to read asset: {}", std::strerror(EISDIR));
  // Links resolved: a link planted among the assets never hands out the file it points to.
  auto inside = asset_file_inside(path.parent_path(), path);
  if (!inside) return Err("Invalid asset path");
  return *inside;
}

Result<std::string> read_document_asset(std::string_view document_id, std::string_view relative_path) {
  PAPYREL_TRY(fs::path path, resolve_document_asset_path(document_id, relative_path));
  auto bytes = utils::read_regular_file(path, UINT64_MAX);
  if (!bytes) return Errf("Failed to read asset: {}", bytes.error());
  return std::move(*bytes);
}

void to_json(nlohmann::ordered_json& j, const DocumentAssetEntry& entry) {
  j = nlohmann::ordered_json::object();
  j["name"] = entry.name;
  j["relative_path"] = entry.relative_path;
}

Result<std::string> save_document_asset(const std::string& document_id, const std::string& source_path) {
  PAPYREL_TRY(fs::path dir, created_images_dir(document_id));
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(source_path, ec))) return Err("Source path is not a file");
  PAPYREL_TRY(fs::path source, utils::check_user_picked_image(source_path));
  // The name comes from the path as the user gave it, while the bytes are read from the path the
  // check returned.
  const std::string file_name = fs::path(source_path).filename().string();
  if (file_name.empty() || !utils::is_valid_utf8(file_name)) return Err("Invalid source filename");
  auto bytes = utils::read_regular_file(source, utils::kMaxPickedImageBytes);
  if (!bytes) return Errf("Failed to copy file: {}", bytes.error());
  auto name = write_new_asset(dir, file_name, *bytes);
  if (!name) return Errf("Failed to copy file: {}", name.error());
  return std::string(kAssetsPrefix) + *name;
}

Result<std::string> save_document_asset_base64(const std::string& document_id, const std::string& requested_name,
                                               const std::string& base64_data) {
  // Decoding comes first, so bad Base64 does not even create the document's folder.
  PAPYREL_TRY(std::string bytes, decode_base64_argument(base64_data));
  return save_document_asset_bytes(document_id, requested_name, bytes);
}

Result<std::vector<DocumentAssetEntry>> list_document_assets(const std::string& document_id) {
  PAPYREL_TRY(fs::path dir, document_images_dir(document_id));
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::vector<DocumentAssetEntry>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return Errf("Failed to read assets dir: {}", ec.message());
  std::vector<DocumentAssetEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("Failed to read entry: {}", ec.message());
    if (!asset_file_inside(dir, it->path())) continue;
    std::string name = it->path().filename().string();
    // A name that is not valid UTF-8 cannot be written as JSON, so the entry stays in the list
    // with an empty name and the path "assets/", which the other operations refuse.
    if (!utils::is_valid_utf8(name)) name.clear();
    out.push_back({name, std::string(kAssetsPrefix) + name});
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; without this
  // check the list would be returned cut short as if complete.
  if (ec) return Errf("Failed to read entry: {}", ec.message());
  // Byte order puts "B.png" before "a.png" and "photo_10.png" before "photo_2.png".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Status delete_document_asset(const std::string& document_id, const std::string& relative_path) {
  PAPYREL_TRY(fs::path path, asset_path(document_id, relative_path));
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return Ok();
  // remove also returns false when the file vanished after the check above, so only a set error
  // code counts as a failure. For a link it removes the link, not the target.
  if (!fs::remove(path, ec) && ec) return Errf("Failed to delete asset: {}", ec.message());
  return Ok();
}

Result<std::string> read_document_asset_as_base64(const std::string& document_id, const std::string& relative_path) {
  PAPYREL_TRY(std::string bytes, read_document_asset(document_id, relative_path));
  return utils::base64_encode(bytes);
}

Status copy_document_asset_image_to_clipboard(const std::string& document_id, const std::string& relative_path) {
  PAPYREL_TRY(std::string bytes, read_document_asset(document_id, relative_path));
  return copy_image_to_clipboard(bytes);
}

Status copy_image_base64_to_clipboard(const std::string& base64_data) {
  PAPYREL_TRY(std::string bytes, decode_base64_argument(base64_data));
  return copy_image_to_clipboard(bytes);
}

}  // namespace papyrel::documents
