#include "utils/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "utils/atomic_file.h"

namespace papyrel::utils {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::strerror(errno ? errno : ENOENT));
  std::string data;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size > 0) {
    data.resize(static_cast<std::size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(data.data(), size);
  } else {
    in.clear();
    in.seekg(0, std::ios::beg);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (in.bad()) return Err(std::strerror(errno ? errno : EIO));
  return data;
}

std::string to_pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string to_pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status write_json_file_atomic(const fs::path& path, const nlohmann::json& value) {
  return write_file_atomic(path, to_pretty_json(value));
}
Status write_json_file_atomic(const fs::path& path, const nlohmann::ordered_json& value) {
  return write_file_atomic(path, to_pretty_json(value));
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace papyrel::utils
