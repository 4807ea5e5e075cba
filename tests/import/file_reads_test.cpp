/*
 * Writes files in the app folder, in library folders and beside them, then checks what two base64
 * readers return and the exact error text for the rest. One case table drives the general reader:
 * an expected string starting with OK: means success and carries the encoded content, and anything
 * else is the whole error message. The reader for picked images is checked on its own, as it
 * accepts a folder that no library owns but still refuses some names.
 */
#include <gtest/gtest.h>

#include "import/pdf/file_reads.h"
#include "support/library_fixture.h"
#include "utils/encoding.h"
#include "store/library_paths.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class FileReads : public testing::LibraryFixture {};

TEST_F(FileReads, OnlyAppAndLibraryFilesAreRead) {
  const fs::path papers = tmp_.path() / "papers";
  const fs::path gone = tmp_.path() / "gone";
  write_text(app() / "config.json", "{\"a\":1}");
  write_text(app() / "empty.txt", "");
  write_text(papers / "paper.pdf", "%PDF");
  write_text(gone / "x.pdf", "%PDF");
  write_text(tmp_.path() / "app-other" / "x.txt", "x");
  fs::create_directories(app() / "folder");
  make_library("lib", papers);
  make_library("old", gone);
  fs::remove_all(gone);  // a root that no longer exists is skipped; the others still count
  write_text(data_dir("lib") / "info.json", "{}");

  // The refusal for outside paths names the canonical path, so its expected text is built from the
  // canonical temp folder. The message for a folder keeps the path as it was passed in.
  const fs::path base = fs::canonical(tmp_.path());
  const std::pair<fs::path, std::string> cases[] = {
      {app() / "config.json", "OK:" + utils::base64_encode("{\"a\":1}")},
      {app() / "empty.txt", "OK:"},
      {papers / "paper.pdf", "OK:" + utils::base64_encode("%PDF")},
      {data_dir("lib") / "info.json", "OK:" + utils::base64_encode("{}")},
      {tmp_.path() / "app-other" / "x.txt",
       "Read access denied for path outside app or library data: " + (base / "app-other" / "x.txt").string()},
      {app() / "folder", "Failed to read file: Not a regular file: " + (app() / "folder").string()},
      {app() / "libraries" / ".." / "config.json", "Path traversal is not allowed"},
  };
  for (const auto& [path, expected] : cases) {
    auto r = read_file_as_base64(path.string());
    if (expected.rfind("OK:", 0) == 0) {
      ASSERT_TRUE(r) << path << ": " << r.error();
      EXPECT_EQ(*r, expected.substr(3)) << path;
    } else {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), expected) << path;
    }
  }

  // The deleted folder is still listed as a root, so the reading has to cope with a root missing
  // on disk.
  auto roots = store::read_access_roots();
  EXPECT_EQ(roots, (std::vector<fs::path>{app(), papers, gone})) << "library data folders lie inside the app folder";
}

TEST_F(FileReads, PickedImagesAreReadFromAnywhereButSensitivePlaces) {
  const fs::path pics = tmp_.path() / "pictures";
  write_text(pics / "a.png", std::string("\x89PNG", 4));
  write_text(pics / "my-config.json.png", "png");
  auto ok = read_user_picked_image_as_base64((pics / "a.png").string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, utils::base64_encode(std::string("\x89PNG", 4)));
  // The name holds config.json in its middle, so the .png ending does not lift the refusal.
  EXPECT_EQ(read_user_picked_image_as_base64((pics / "my-config.json.png").string()).error(),
            "Read access denied for this path: " + (fs::canonical(pics) / "my-config.json.png").string());
  EXPECT_EQ(read_user_picked_image_as_base64("a.png").error(), "Image path must be absolute");
}

}  // namespace
}  // namespace papyrel::import
