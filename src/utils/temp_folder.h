// Private folders in the system's temporary folder for the files of one job (a preview compile,
// a figure pass, downloaded papers), and the start-up sweep of those that a crash left behind.
//
// A folder is made once with mode 0700 under a name no other process can have chosen
// ("<prefix>XXXXXX", the X's made unique by the system), and is never deleted and made again while
// its job runs. Its owner holds a lock on the folder itself for as long as it lives; the system
// releases the lock when the owning process ends, however it ends (kill -9, a crash). The owner
// removes the folder with everything in it when it goes; a folder whose lock nobody holds belongs
// to no running job, and `remove_stale_temp_folders` removes it at the next start.
//
// Folders of the preview compile made by an earlier version of the program carry their lock on a
// file ".owner" inside; the sweep honours that lock too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace papyrel::utils {

class ScopedTempFolder {
 public:
  // A new locked folder "<temporary folder>/<prefix>XXXXXX"; the error is the system's message.
  static Result<ScopedTempFolder> create(std::string_view prefix);

  ScopedTempFolder(ScopedTempFolder&& other) noexcept;
  ScopedTempFolder& operator=(ScopedTempFolder&&) = delete;
  ~ScopedTempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  ScopedTempFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Removes the folders "<prefix>XXXXXX" of the system temporary folder that no running job holds
// (links and other entries are left alone); returns how many went.
std::size_t remove_stale_temp_folders(std::string_view prefix);

// Makes `dir` an empty folder to write into, without ever following a name planted there: a real
// folder keeps its identity and mode and loses its entries; anything else at that name (a link, a
// file) is removed and a new folder is made with mode 0700. The error is the system's message.
Status empty_private_folder(const std::filesystem::path& dir);

}  // namespace papyrel::utils
