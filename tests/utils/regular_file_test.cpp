// Reading user-named files: anything but a regular file is refused before it is opened (so a FIFO
// never blocks and a device is never read), and the size limit is exact and 64-bit.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::utils {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using utils::check_regular_file;
using utils::read_regular_file;

TEST(RegularFile, OnlyRegularFilesAreOpened) {
  TempDir tmp;
  // Nothing opens the other end of this FIFO, so code that opened it for a blocking read would
  // hang the test here instead of failing an expectation.
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(tmp / "dir");
  write_text(tmp / "file", "12345");
  fs::create_symlink(tmp / "file", tmp / "link-to-file");
  fs::create_symlink(fifo, tmp / "link-to-fifo");
  struct Case {
    fs::path path;
    const char* error;  // nullptr: the five bytes
  };
  const Case cases[] = {
      {tmp / "file", nullptr},
      {tmp / "link-to-file", nullptr},
      {fifo, "Not a regular file: "},
      {tmp / "link-to-fifo", "Not a regular file: "},
      {tmp / "dir", "Not a regular file: "},
      {"/dev/zero", "Not a regular file: "},
      {"/dev/urandom", "Not a regular file: "},
      {"/dev/null", "Not a regular file: "},
      {tmp / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path, 1000);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(*read, "12345");
      EXPECT_TRUE(check_regular_file(c.path));
    } else {
      ASSERT_FALSE(read) << c.path;
      // With a start position of 0, rfind can match only at the beginning, so this is a prefix
      // test and the rest of the message stays free.
      EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << c.path << ": " << read.error();
      // The expected text in the table picks the branch: a refusal row worded differently would
      // land in the else branch, where check_regular_file has to succeed.
      if (std::string_view(c.error).rfind("Not a regular file", 0) == 0) {
        EXPECT_EQ(read.error(), "Not a regular file: " + c.path.string());
        EXPECT_FALSE(check_regular_file(c.path));
      } else {
        EXPECT_TRUE(check_regular_file(c.path)) << "a missing file is left to the caller's open";
      }
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(RegularFile, SizeLimitIsExactAndSixtyFourBit) {
  TempDir tmp;
  write_text(tmp / "five", "12345");
  EXPECT_TRUE(read_regular_file(tmp / "five", 5));
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4, and an empty file
  // passes even with a limit of 0.
  EXPECT_EQ(read_regular_file(tmp / "five", 4).error(), "File is too large: 5 bytes (limit 4)");
  write_text(tmp / "empty", "");
  EXPECT_EQ(*read_regular_file(tmp / "empty", 0), "");
  // A sparse file past 4 GiB: its size is neither cut to 32 bits nor read.
  const fs::path big = tmp / "sparse";
  {
    // The inner block closes the stream, so the byte is flushed and the file has its full size
    // before it is read.
    std::ofstream out(big, std::ios::binary);
    // One byte written at offset 5368709119 makes the size 5368709120, which is 5 * 2^30. Cut to
    // 32 bits that would be 1073741824, exactly the limit used below, so a truncated size would be
    // accepted.
    out.seekp((std::streamoff{5} << 30) - 1);
    out.put('x');
  }
  EXPECT_EQ(read_regular_file(big, std::uint64_t{1} << 30).error(),
            "File is too large: 5368709120 bytes (limit 1073741824)");
}


TEST(PathExists, LinksFollowedOrNot) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    fs::path path;
    // The dangling link is the one row where the two differ: its target is absent, but the link
    // itself is there.
    bool followed, itself;
  };
  const Case cases[] = {
      {tmp / "file", true, true},         {tmp / "dir", true, true},
      {tmp / "link", true, true},         {tmp / "dangling", false, true},
      {tmp / "missing", false, false},    {tmp / "file" / "below", false, false},  // not a folder
      {fs::path(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(c.path), c.followed) << c.path;
    EXPECT_EQ(entry_exists(c.path), c.itself) << c.path;
  }
}

}  // namespace
}  // namespace papyrel::utils
