/*
 * Checks how the figures of a document are listed from the manifest.json in its folder, and how
 * one figure is read back as base64. Each test lays out a manifest and picture files below a
 * library's data folder, calls the two library functions and compares the results or the exact
 * error texts.
 */
#include "library/figures.h"

#include <gtest/gtest.h>

#include "support/library_fixture.h"
#include "utils/encoding.h"
#include "utils/image.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
using testing::write_text;
namespace fs = std::filesystem;

// A 1x1 PNG (one opaque red pixel), made by the encoder so that its checksums are right.
const std::string& one_pixel_png() {
  // Encoded on the first call and kept, so the returned reference stays valid and each use gets
  // the same bytes.
  static const std::string png = *utils::encode_png(std::vector<std::uint8_t>{0xff, 0x00, 0x00, 0xff}, 1, 1);
  return png;
}

class Figures : public LibraryFixture {
 protected:
  fs::path folder() const { return data_dir("lib") / "figures" / "doc-1"; }
  // The argument is pasted between the array brackets as it is: comma-separated JSON objects, with
  // any quoting already done by the caller.
  void write_manifest(const std::string& figures_json) {
    write_text(folder() / "manifest.json",
               R"({"version":1,"document_id":"doc-1","figures":[)" + figures_json + "]}");
  }
};

TEST_F(Figures, ListsPresentFiguresInManifestOrder) {
  write_text(folder() / "p1-1.png", one_pixel_png());
  write_text(folder() / "p3-1.png", one_pixel_png());
  // The manifest names three figures but p2-1.png was not written, so the list holds two and index
  // 1 is p3-1.
  write_manifest(R"({"id":"p1-1","page":1,"file":"p1-1.png","width":1,"height":1,"mime":"image/png"},
                    {"id":"p2-1","page":2,"file":"p2-1.png","mime":"image/png"},
                    {"id":"p3-1","page":3,"file":"p3-1.png","mime":"image/png"})");
  auto listed = list_library_document_figures("lib", "doc-1");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The ordered type keeps the key order, so the text can be compared whole. An absent width and
  // height are left out, not written as null, and file_path is added.
  EXPECT_EQ(nlohmann::ordered_json((*listed)[1]).dump(),
            R"({"id":"p3-1","page":3,"file":"p3-1.png","mime":"image/png","file_path":")" +
                (folder() / "p3-1.png").string() + "\"}");
  auto bytes = read_library_figure_base64("lib", "doc-1", "p1-1");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, utils::base64_encode(one_pixel_png()));
  // What comes back is the picture itself, whole: it decodes to the one pixel written.
  auto decoded = utils::base64_decode(*bytes);
  ASSERT_TRUE(decoded);
  auto image = utils::decode_image(*decoded);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0xff, 0x00, 0x00, 0xff}));
}

TEST_F(Figures, InvalidIdsAndMissingFolders) {
  // For an unusable document id the listing succeeds with nothing, while reading a figure is an
  // error.
  for (std::string id : {"  ", "a/b", "a\\b", "c:d", "a..b"}) {
    EXPECT_TRUE(list_library_document_figures("lib", id)->empty()) << id;
    EXPECT_EQ(read_library_figure_base64("lib", id, "p1").error(), "Invalid parameters") << id;
  }
  EXPECT_TRUE(list_library_document_figures("lib", "doc-1")->empty());
  EXPECT_EQ(read_library_figure_base64("lib", "doc-1", "p1").error(), "No figures for this document");
  // The document still has no folder here, so this error shows that the figure id is checked
  // before the folder is looked for.
  EXPECT_EQ(read_library_figure_base64("lib", "doc-1", "a..b").error(), "Invalid figure id");
  EXPECT_EQ(read_library_figure_base64("lib", "doc-1", "x/y").error(), "Invalid figure id");
  // Unlike a bad document id, a bad library name makes the listing itself fail.
  EXPECT_EQ(list_library_document_figures("a..b", "doc-1").error(), "Invalid library name for path: a..b");

  write_text(folder() / "manifest.json", "not json");
  EXPECT_FALSE(list_library_document_figures("lib", "doc-1"));
  EXPECT_FALSE(read_library_figure_base64("lib", "doc-1", "p1"));
}

TEST_F(Figures, FigurePathsMustStayInsideTheFolder) {
  // The file exists, so the absolute path and the link below are refused for where they lead, not
  // for a missing target.
  const fs::path secret = tmp_.path() / "secret.txt";
  write_text(secret, "secret");
  fs::create_directories(folder());
  fs::create_symlink(secret, folder() / "link.png");
  write_text(folder() / "empty.png", "");
  // The id "empty" stands twice; the first entry, with its zero-byte file, is the one that must
  // answer.
  write_manifest(R"({"id":"up","page":1,"file":"../../../../secret.txt","mime":"image/png"},
                    {"id":"abs","page":1,"file":")" + secret.string() + R"(","mime":"image/png"},
                    {"id":"link","page":1,"file":"link.png","mime":"image/png"},
                    {"id":"empty","page":1,"file":"empty.png","mime":"image/png"},
                    {"id":"empty","page":1,"file":"other.png","mime":"image/png"})");
  for (std::string id : {"up", "abs", "link"})
    EXPECT_EQ(read_library_figure_base64("lib", "doc-1", id).error(), "Invalid figure path") << id;
  EXPECT_EQ(*read_library_figure_base64("lib", "doc-1", "empty"), "");
  // Figure ids are compared exactly: the leading space is not trimmed away.
  EXPECT_EQ(read_library_figure_base64("lib", "doc-1", " empty").error(), "Figure not found");
}

}  // namespace
}  // namespace papyrel::library
