// The work folders of preview compiles ("papyrel_latex_" and six letters and digits in the system
// temporary folder) outlive a host that ends in the middle of a compile (killed, crashed). A compile
// therefore holds a lock on the file ".owner" in its folder for as long as it runs; the system
// releases the lock when its holder ends, however it ends. At start-up, every such folder whose
// lock nobody holds is removed; so is a folder without the file once it is a minute old (a host
// creates the file right after the folder). Folders of compiles that run in another host are left
// alone.
#pragma once

#include <cstddef>
#include <filesystem>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace papyrel::commands::latex {

inline constexpr const char* kWorkFolderPrefix = "papyrel_latex_";

// Holds the lock of one work folder until destroyed.
class WorkFolderClaim {
 public:
  // Creates ".owner" in `folder` and locks it; the error is the system's message.
  static Result<WorkFolderClaim> claim(const std::filesystem::path& folder);

  WorkFolderClaim(WorkFolderClaim&& other) noexcept;
  WorkFolderClaim& operator=(WorkFolderClaim&&) = delete;
  ~WorkFolderClaim();

 private:
  explicit WorkFolderClaim(int fd) : fd_(fd) {}
  utils::UniqueFd fd_;
};

// Removes the work folders in the system temporary folder that no running compile holds; returns
// how many went.
std::size_t remove_stale_latex_work_folders();

}  // namespace papyrel::commands::latex
