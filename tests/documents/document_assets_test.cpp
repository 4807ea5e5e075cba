/*
 * Runs the asset functions for saving, listing, reading, deleting and copying to the clipboard on
 * real files in a temporary app data folder. Files are put in through the `save` helper or a
 * direct call and checked through `listed`, a read, or a look at the folder itself. A saved asset
 * is addressed by the `assets/...` path the save returned, while the bytes lie under
 * `assets/images/<id>`. Error texts are compared word for word, so rewording a message in the
 * asset code means changing these tables too.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "documents/document_assets.h"
#include "support/file_size_limit.h"
#include "support/library_fixture.h"
#include "support/fake_desktop.h"
#include "utils/encoding.h"
#include "utils/file_access.h"
#include "utils/image.h"

namespace papyrel::documents {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Plain `testing` means papyrel's own helpers inside this namespace, not GoogleTest's. The helpers
// here return values, so they can use EXPECT but not ASSERT, which needs a void function.
class DocumentAssets : public testing::LibraryFixture {
 protected:
  fs::path images(const std::string& id) const { return app() / "assets" / "images" / id; }
  // A failed save reports its error and returns an empty string, so the test goes on and any
  // comparison with an expected path fails as well.
  std::string save(const std::string& id, const std::string& name, const std::string& bytes = "x") {
    auto r = save_document_asset_bytes(id, name, bytes);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  }
  // Names come back in the order the listing gave them, so comparing the result with a vector also
  // checks the sorting.
  std::vector<std::string> listed(const std::string& id) {
    std::vector<std::string> names;
    auto list = list_document_assets(id);
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const auto& e : *list) {
        EXPECT_EQ(e.relative_path, "assets/" + e.name);
        names.push_back(e.name);
      }
    return names;
  }
};

TEST_F(DocumentAssets, NamesAreSanitisedAndNeverReused) {
  EXPECT_EQ(save("d", "photo.png"), "assets/photo.png");
  EXPECT_EQ(save("d", "photo.png"), "assets/photo_2.png");
  EXPECT_EQ(save("d", "photo.png"), "assets/photo_3.png");
  // Deleting the middle file frees its number: the next save takes `photo_2` again rather than
  // going on to `photo_4`.
  ASSERT_TRUE(delete_document_asset("d", "assets/photo_2.png"));
  EXPECT_EQ(save("d", "photo.png"), "assets/photo_2.png");

  // Rows run in order on one document, so later rows depend on earlier ones: the empty name takes
  // `file` and `file_2`, which is why `.` becomes `file_3`. A multi-byte character turns into one
  // underscore, so six bytes for two characters give `__`. The number goes before the last
  // extension (`archive.tar_2.gz`), but at the end when nothing stands before the dot (`.png_2`).
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"my photo (1).png", {"assets/my_photo__1_.png"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC.png", {"assets/__.png"}},
      {"README", {"assets/README", "assets/README_2"}},
      {"archive.tar.gz", {"assets/archive.tar.gz", "assets/archive.tar_2.gz"}},
      {".png", {"assets/.png", "assets/.png_2"}},
      {"", {"assets/file", "assets/file_2"}},
      {".", {"assets/file_3"}},
      {"..", {"assets/file_4"}},
      {"a/b\\c.png", {"assets/a_b_c.png"}},
  };
  for (const auto& [requested, expected] : cases)
    for (const std::string& path : expected) EXPECT_EQ(save("e", requested), path) << requested;
  // This overload of `is_empty` throws for a missing path, so the staging folder itself has to
  // exist at this point.
  EXPECT_TRUE(fs::is_empty(app() / "assets" / ".staging")) << "no staging file is left behind";
}

TEST_F(DocumentAssets, RelativePathsNameOneFileOfTheFolder) {
  save("d", "x.png", "bytes");
  // An empty error text marks a path that must work. A repeated `assets/` or a doubled slash still
  // reaches `x.png`, while a backslash or a further folder is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"assets/x.png", ""},
      {"assets/assets/x.png", ""},
      {"assets//x.png", ""},
      {"\\assets/x.png", "Invalid asset path"},
      {"/assets/x.png", "Invalid asset path"},
      {"assets\\x.png", "Invalid asset path"},
      {"assets/sub/x.png", "Invalid asset path"},
      {"assets/", "Invalid asset path"},
      {"images/x.png", "Invalid relative path; must be like assets/filename.png"},
      {"assets/../x.png", "Invalid relative path; must be like assets/filename.png"},
      {"", "Invalid relative path; must be like assets/filename.png"},
      {"assets/missing.png", "Failed to read asset: No such file or directory"},
  };
  for (auto [relative, error] : cases) {
    auto read = read_document_asset_as_base64("d", relative);
    // The texts are C strings, so emptiness is tested on the first character; comparing the
    // pointers would say nothing.
    if (*error == '\0') {
      ASSERT_TRUE(read) << relative << ": " << read.error();
      EXPECT_EQ(*read, utils::base64_encode("bytes"));
      auto path = resolve_document_asset_path("d", relative);
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, images("d") / "x.png");
    } else {
      ASSERT_FALSE(read) << relative;
      EXPECT_EQ(read.error(), error) << relative;
    }
  }
  // A folder has a well-formed asset path, so it gets past the path rules and fails at the read,
  // with the system's message.
  fs::create_directories(images("d") / "folder");
  EXPECT_EQ(read_document_asset("d", "assets/folder").error(), "Failed to read asset: Is a directory");
}

TEST_F(DocumentAssets, BadDocumentIdsAreRefusedBeforeAnyFileIsTouched) {
  // The picture really exists, so the save from a path below can't be failing for want of a
  // source.
  write_text(tmp_.path() / "pic.png", "png");
  // Two dots are refused even inside a name, as in `x..y`, where they are no step to a parent
  // folder.
  for (const std::string id : {"a/b", "a\\b", "x..y", ""}) {
    const std::string expected = "Invalid document id";
    EXPECT_EQ(document_images_dir(id).error(), expected);
    EXPECT_EQ(save_document_asset_bytes(id, "n.png", "x").error(), expected);
    EXPECT_EQ(save_document_asset(id, (tmp_.path() / "pic.png").string()).error(), expected);
    // `eA==` is valid base64 for `x`, which leaves the id as the reason for the refusal.
    EXPECT_EQ(save_document_asset_base64(id, "n.png", "eA==").error(), expected);
    EXPECT_EQ(list_document_assets(id).error(), expected);
    EXPECT_EQ(delete_document_asset(id, "assets/n.png").error(), expected);
    EXPECT_EQ(read_document_asset_as_base64(id, "assets/n.png").error(), expected);
    EXPECT_EQ(resolve_document_asset_path(id, "assets/n.png").error(), expected);
    EXPECT_EQ(copy_document_asset_image_to_clipboard(id, "assets/n.png").error(), expected);
  }
  EXPECT_FALSE(fs::exists(app() / "assets"));
}

TEST_F(DocumentAssets, ListingIsByBytesAndCreatesNothing) {
  // A document without a folder lists as empty and successful, not as an error.
  EXPECT_TRUE(listed("never").empty());
  EXPECT_FALSE(fs::exists(images("never")));
  // Saved out of order on purpose. In byte order `Z` (0x5A) comes before `a` (0x61), and `a.png`
  // before `a_2.png` because `.` (0x2E) is below `_` (0x5F).
  for (const char* name : {"a_2.png", "a.png", "Z.png", "b.png"}) save("d", name);
  fs::create_directories(images("d") / "sub");
  fs::create_symlink(images("d") / "b.png", images("d") / "link.png");
  fs::create_symlink(images("d") / "gone.png", images("d") / "dangling.png");
  // A link to a file counts as an asset; the subfolder and the link whose target is missing are
  // left out.
  EXPECT_EQ(listed("d"), (std::vector<std::string>{"Z.png", "a.png", "a_2.png", "b.png", "link.png"}));

  // Deleting what is not there, or what is a folder, changes nothing.
  EXPECT_TRUE(delete_document_asset("d", "assets/none.png"));
  EXPECT_TRUE(delete_document_asset("d", "assets/sub"));
  EXPECT_TRUE(fs::is_directory(images("d") / "sub"));
  EXPECT_EQ(listed("d").size(), 5u);
}

TEST_F(DocumentAssets, NamesWithTwoDotsCanBeSavedButNotAddressed) {
  EXPECT_EQ(save("d", "a..b.png"), "assets/a..b.png");
  EXPECT_EQ(listed("d"), (std::vector<std::string>{"a..b.png"}));
  EXPECT_EQ(read_document_asset_as_base64("d", "assets/a..b.png").error(),
            "Invalid relative path; must be like assets/filename.png");
}

TEST_F(DocumentAssets, Base64SavesAreStrict) {
  // White space around the text is dropped before decoding; `AP8Q` then gives the bytes 00 FF 10.
  auto saved = save_document_asset_base64("d", "n.bin", " \n\tAP8Q\r\n ");
  ASSERT_TRUE(saved) << saved.error();
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(*read_document_asset("d", *saved), std::string("\0\xff\x10", 3));
  save("d", "empty.png", "");
  EXPECT_EQ(*read_document_asset_as_base64("d", "assets/empty.png"), "");

  // Missing padding is an error. The data URL fails at its colon, character 58, after the four
  // valid letters of `data`. A newline is dropped at the ends but refused inside, here at offset
  // 2.
  const std::pair<const char*, const char*> refused[] = {
      {"Zg", "Invalid base64: Invalid padding"},
      {"data:image/png;base64,Zg==", "Invalid base64: Invalid symbol 58, offset 4."},
      {"Zg\n==", "Invalid base64: Invalid symbol 10, offset 2."},
  };
  for (auto [data, error] : refused) {
    EXPECT_EQ(save_document_asset_base64("fresh", "n.png", data).error(), error);
    // The clipboard call gives the same decoding errors, although this test sets up no clipboard
    // tools.
    EXPECT_EQ(copy_image_base64_to_clipboard(data).error(), error);
  }
  EXPECT_FALSE(fs::exists(images("fresh"))) << "nothing is created for data that does not decode";
}

TEST_F(DocumentAssets, PickedFilesPassThePolicyBeforeTheyAreCopied) {
  const fs::path pics = tmp_.path() / "pictures";
  write_text(pics / "Holiday Photo.PNG", "picture bytes");
  write_text(pics / "notes.txt", "text");
  write_text(pics / ".ssh" / "key.png", "secret");
  // One byte over the limit, the smallest size that must be refused.
  write_text(pics / "big.png", std::string(utils::kMaxPickedImageBytes + 1, 'x'));
  // The link has a harmless name and place; the expected error quotes the file it leads to.
  fs::create_symlink(pics / ".ssh" / "key.png", pics / "alias.png");
  // The image extension makes sure that being a folder is what gets this path refused.
  fs::create_directories(pics / "folder.png");
  // With `x` in place, `x/../Holiday Photo.PNG` leads to a real picture, so the `..` itself causes
  // the refusal.
  fs::create_directories(pics / "x");

  auto copied = save_document_asset("d", (pics / "Holiday Photo.PNG").string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, "assets/Holiday_Photo.PNG");
  EXPECT_EQ(*read_document_asset("d", *copied), "picture bytes");
  EXPECT_TRUE(fs::exists(pics / "Holiday Photo.PNG")) << "the source stays";

  // The denied paths are built from the canonical folder because the message quotes the resolved
  // path, which differs if the temporary folder is reached through a link.
  const std::pair<fs::path, std::string> refused[] = {
      {pics / "folder.png", "Source path is not a file"},
      {pics / "missing.png", "Source path is not a file"},
      {pics / "notes.txt", "Unsupported image type: .txt"},
      {pics / ".ssh" / "key.png", "Read access denied for this path: " + (fs::canonical(pics) / ".ssh/key.png").string()},
      {pics / "alias.png", "Read access denied for this path: " + (fs::canonical(pics) / ".ssh/key.png").string()},
      {pics / "big.png", "Image file is too large (max 25 MB)"},
      {pics / "x" / ".." / "Holiday Photo.PNG", "Path traversal is not allowed"},
  };
  for (const auto& [source, error] : refused) {
    auto r = save_document_asset("e", source.string());
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error(), error) << source;
  }
  EXPECT_TRUE(fs::is_directory(images("e"))) << "the folder is made before the source is looked at";
  EXPECT_TRUE(listed("e").empty());
}

TEST_F(DocumentAssets, AFailedWriteLeavesNoFileAmongTheAssets) {
  save("d", "kept.png", "kept");
  // The lambda ends the limit's scope before the checks run. 5000 bytes can't fit under a limit of
  // 1000, so the write breaks off.
  auto r = [&] {
    testing::ScopedFileSizeLimit limit(1000);
    return save_document_asset_bytes("d", "big.png", std::string(5000, 'x'));
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write asset: File too large");
  EXPECT_EQ(listed("d"), (std::vector<std::string>{"kept.png"}));
  EXPECT_TRUE(fs::is_empty(app() / "assets" / ".staging"));
}

TEST_F(DocumentAssets, ConcurrentSavesOfOneNameKeepEveryFile) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and thread `t` appends to `paths[t]` alone, so the vectors
  // need no lock.
  std::vector<std::vector<std::string>> paths(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = save_document_asset_bytes("d", "same.png", "t" + std::to_string(t) + "-" + std::to_string(i));
        // Errors are dropped here; a failed save shows up as a count below 60.
        if (r) paths[t].push_back(*r);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> contents;
  std::set<std::string> names;
  for (const auto& list : paths)
    for (const auto& p : list) {
      names.insert(p);
      contents.insert(*read_document_asset("d", p));
    }
  // Four threads with 15 saves make 60. Fewer names would mean a path was handed out twice, fewer
  // contents that one save overwrote another.
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(contents.size(), 60u);
}

TEST_F(DocumentAssets, ClipboardCommandsDecodeAndHandOverPng) {
  testing::TempDir bin, log;
  testing::write_fake_clipboard_tools(bin.path(), log.path());
  testing::ScopedEnv path("PATH", bin.path().string());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv display("DISPLAY", ":7");

  // A 2 x 1 BMP (blue, red) becomes PNG bytes on the clipboard with the same pixels.
  std::string bmp = "BM";
  // Appends the number lowest byte first, as BMP stores it.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp += static_cast<char>((v >> (8 * i)) & 255);
  };
  // 62 is the whole file: 54 bytes of headers plus one pixel row. Two pixels of three bytes make
  // 6, padded to 8 because rows end on a multiple of four.
  put32(62), put32(0), put32(54), put32(40), put32(2), put32(1);
  bmp += std::string("\x01\x00\x18\x00", 4);
  for (int i = 0; i < 6; ++i) put32(0);
  bmp += std::string("\xff\x00\x00\x00\x00\xff\x00\x00", 8);
  const std::string saved = save("d", "pic.bmp", bmp);
  ASSERT_TRUE(copy_document_asset_image_to_clipboard("d", saved));
  auto on_clipboard = utils::decode_image(testing::read_text(log.path() / "xclip.data"));
  ASSERT_TRUE(on_clipboard) << on_clipboard.error();
  EXPECT_EQ(utils::sniff_image_format(testing::read_text(log.path() / "xclip.data")), utils::ImageFormat::Png);
  // Four bytes a pixel in the order red, green, blue, alpha: blue first, then red, both opaque.
  EXPECT_EQ(on_clipboard->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
  EXPECT_EQ(testing::read_text(log.path() / "xclip.args"), "-selection clipboard -t image/png -i ");

  ASSERT_TRUE(copy_image_base64_to_clipboard(utils::base64_encode(bmp)));
  // Valid base64 that isn't an image gets through the first step and fails in the image decoder.
  EXPECT_EQ(copy_image_base64_to_clipboard(utils::base64_encode("plain text")).error(),
            "decode image: unknown image format");
  EXPECT_EQ(copy_document_asset_image_to_clipboard("d", "assets/none.png").error(),
            "Failed to read asset: No such file or directory");
  {
    // WAYLAND_DISPLAY is still unset from above, so removing DISPLAY leaves no session at all.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(copy_image_base64_to_clipboard(utils::base64_encode(bmp)).error(),
              "clipboard write: Clipboard unavailable: no Wayland or X11 session (WAYLAND_DISPLAY and DISPLAY are "
              "not set)");
  }
}

TEST_F(DocumentAssets, WithoutAnAppDataFolder) {
  // The fixture has already set the folder, so it is cleared here. The id is valid, which leaves
  // the missing folder as the cause of the errors.
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(document_images_dir("d").error(), "App data directory not set");
  EXPECT_EQ(save_document_asset_bytes("d", "n", "x").error(), "App data directory not set");
  EXPECT_EQ(list_document_assets("d").error(), "App data directory not set");
  EXPECT_EQ(read_document_asset("d", "assets/n").error(), "App data directory not set");
}

}  // namespace
}  // namespace papyrel::documents
