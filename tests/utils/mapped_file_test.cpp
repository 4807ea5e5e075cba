#include "utils/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/unique_fd.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 64 * 1024;

fs::path write_file(const fs::path& path) {
  testing::write_text(path, std::string(kFileSize, 'a'));
  return path;
}

// A file cut short while mapped: the pages it lost read as zeros and the mapping says so; the
// pages it kept read as before. Nothing ends the process.
TEST(GuardedMapping, PagesAFileLostReadAsZerosAndMarkTheMapping) {
  testing::TempDir dir;
  const fs::path path = write_file(dir / "cut");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto mapping = GuardedMapping::map(fd.get(), kFileSize);
  ASSERT_TRUE(mapping) << mapping.error();
  EXPECT_EQ(mapping->data()[kFileSize - 1], 'a');
  EXPECT_FALSE(mapping->damaged());

  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  std::size_t kept = 0;
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < kFileSize; ++i) {
    if (mapping->data()[i] == 'a') ++kept;
    if (mapping->data()[i] == '\0') ++zeros;
  }
  EXPECT_EQ(kept, 4096u);
  EXPECT_EQ(zeros, kFileSize - 4096);
  EXPECT_TRUE(mapping->damaged());

  // Another mapping of a whole file is not marked; a moved mapping keeps its mark.
  const fs::path other = write_file(dir / "whole");
  UniqueFd other_fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  auto whole = GuardedMapping::map(other_fd.get(), kFileSize);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data()[100], 'a');
  EXPECT_FALSE(whole->damaged());
  GuardedMapping moved = std::move(*mapping);
  EXPECT_TRUE(moved.damaged());
}

// A fault outside every guarded mapping ends the process with SIGBUS, as it always did.
TEST(GuardedMappingDeathTest, OtherFaultsStillEndTheProcess) {
  testing::TempDir dir;
  const fs::path path = write_file(dir / "plain");
  // A guarded mapping exists, so the handler is installed.
  UniqueFd guarded_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto guarded = GuardedMapping::map(guarded_fd.get(), kFileSize);
  ASSERT_TRUE(guarded);
  EXPECT_EXIT(
      {
        const fs::path unguarded = write_file(dir / "unguarded");
        const int fd = ::open(unguarded.c_str(), O_RDONLY | O_CLOEXEC);
        auto* bytes = static_cast<const volatile char*>(::mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd, 0));
        (void)::truncate(unguarded.c_str(), 0);
        std::exit(bytes[kFileSize - 1]);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace papyrel::utils
