#include "utils/unique_fd.h"

#include <unistd.h>

namespace papyrel::utils {

void UniqueFd::reset(int fd) noexcept {
  // Taking the descriptor already held must not close it under the new owner.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace papyrel::utils
