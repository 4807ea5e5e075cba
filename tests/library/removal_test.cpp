#include "library/document_removal.h"

#include <gtest/gtest.h>

#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
using testing::OneLibraryFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

using Removal = OneLibraryFixture;

TEST_F(Removal, RemovesRowsInfoEntryFiguresAndThePdfInsideTheFolder) {
  auto pdf = write_pdf(root_ / "sub" / "a.pdf");
  add_document(store_, "doc-a", "sub/a.pdf", "A");
  add_chunk(store_, "doc-a", 1);
  add_document(store_, "doc-b", "b.pdf", "B");
  write_text(data_dir("lib") / "info.json",
             R"({"sub/a.pdf": {"title": "A"}, "b.pdf": {"title": "B"}})");
  write_text(data_dir("lib") / "figures" / "doc-a" / "manifest.json", "{}");

  auto result = remove_library_document("lib", "doc-a");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(nlohmann::ordered_json(*result).dump(), R"({"pdf_deleted_from_disk":true})");
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_FALSE(fs::exists(data_dir("lib") / "figures" / "doc-a"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_metadata"), 1);
  const std::string info = read_text(data_dir("lib") / "info.json");
  EXPECT_EQ(info.find("sub/a.pdf"), std::string::npos);
  EXPECT_NE(info.find("b.pdf"), std::string::npos);
}

TEST_F(Removal, ChecksAndNotes) {
  EXPECT_EQ(remove_library_document(" ", "x").error(), "Library name cannot be empty");
  EXPECT_EQ(remove_library_document("lib", "").error(), "Document id cannot be empty");
  EXPECT_FALSE(remove_library_document("lib", "unknown"));
  EXPECT_EQ(remove_library_document("nolib", "x").error(), "Library database not found");

  add_chunk(store_, "chunks-only", 1);
  EXPECT_EQ(remove_library_document("lib", "chunks-only")->note, "No file path in the index; only vector data was removed.");

  auto outside = write_pdf(tmp_.path() / "outside" / "o.pdf");
  add_document(store_, "out", outside.string());
  EXPECT_EQ(remove_library_document("lib", "out")->note,
            "The indexed path is not inside the library folder; the file on disk was not removed.");
  EXPECT_TRUE(fs::exists(outside));

  add_document(store_, "gone", "gone.pdf");
  auto gone = remove_library_document("lib", "gone");
  EXPECT_FALSE(gone->pdf_deleted_from_disk);
  EXPECT_EQ(gone->disk_error, "Could not delete file on disk: No such file or directory");

  store::mark_library_deleted("lib");
  EXPECT_EQ(remove_library_document("lib", "x").error(), "Library was deleted");
}

// Where the PDF's folder entry really lies decides, never the text of its path: a path whose text
// runs through the library's folder but whose ".." or links lead out of it keeps its file, and a
// link inside the folder is removed as the link, its target outside staying.
TEST_F(Removal, OnlyAnEntryInsideTheFolderIsDeleted) {
  const fs::path other = tmp_.path() / "other";
  const fs::path target = write_pdf(other / "t.pdf");
  fs::create_directory_symlink(other, root_ / "away");
  fs::create_symlink(target, root_ / "link.pdf");
  struct Case {
    const char* stored;
    bool deleted;        // the file at `removed` is gone
    fs::path untouched;  // a file that must stay
  } cases[] = {
      {"../other/t.pdf", false, target},
      {"away/t.pdf", false, target},
      {"link.pdf", true, target},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string id = "d" + std::to_string(n++);
    add_document(store_, id, c.stored);
    auto result = remove_library_document("lib", id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->pdf_deleted_from_disk, c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(result->note, "The indexed path is not inside the library folder; the file on disk was not removed.");
    }
    EXPECT_TRUE(fs::exists(c.untouched));
  }
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root_ / "link.pdf")));
  // Once the folder is gone, no file elsewhere lies inside it.
  auto kept = write_pdf(tmp_.path() / "kept" / "k.pdf");
  EXPECT_FALSE(is_path_inside_folder((root_ / ".." / "kept" / "k.pdf").string(), root_.string()));
  fs::remove_all(root_);
  EXPECT_FALSE(is_path_inside_folder(kept.string(), root_.string()));
}

// The entry of the removed file goes under its own key only: the same name in other letter case is
// another file's entry (Linux names), and it stays.
TEST_F(Removal, InfoEntryFoundByItsOwnKey) {
  auto pdf = write_pdf(tmp_.path() / "abs" / "Paper.pdf");
  add_document(store_, "d", pdf.string());
  std::string upper = pdf.string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_text(data_dir("lib") / "info.json", "{\"" + pdf.string() + "/\": {\"title\": \"T\"}, \"" + upper +
                                                "\": {\"title\": \"U\"}, \"keep\": {\"title\": \"K\"}}");
  ASSERT_TRUE(remove_document_from_library("lib", "d", "[test]"));
  const std::string left = read_text(data_dir("lib") / "info.json");
  EXPECT_EQ(left.find(pdf.string() + "/"), std::string::npos) << left;
  EXPECT_NE(left.find(upper), std::string::npos) << left;

  write_text(data_dir("lib") / "info.json", "[1, 2]");
  add_document(store_, "e", pdf.string());
  ASSERT_TRUE(remove_document_from_library("lib", "e", "[test]"));
  EXPECT_EQ(read_text(data_dir("lib") / "info.json"), "[1, 2]");
}

// Document ids of older stores can be file paths: the figures-folder clean-up must never reach
// outside the library's figures folder (an absolute id would otherwise name the PDF itself).
TEST_F(Removal, FiguresCleanupStaysInsideTheFiguresFolder) {
  auto pdf = write_pdf(tmp_.path() / "elsewhere" / "paper.pdf");
  add_document(store_, pdf.string(), pdf.string());
  add_chunk(store_, pdf.string(), 1);
  ASSERT_TRUE(remove_document_from_library("lib", pdf.string(), "[test]"));
  EXPECT_TRUE(fs::exists(pdf));

  write_text(data_dir("lib") / "figures" / "other-doc" / "manifest.json", "{}");
  add_chunk(store_, "../..", 1);
  ASSERT_TRUE(remove_document_from_library("lib", "../..", "[test]"));
  EXPECT_TRUE(fs::exists(data_dir("lib") / "figures" / "other-doc" / "manifest.json"));
  EXPECT_TRUE(fs::exists(store_));
}

TEST(PathInsideFolder, KeysDecideForMissingFiles) {
  EXPECT_TRUE(is_path_inside_folder("/no/such/lib/a.pdf", "/no/such/lib/"));
  EXPECT_FALSE(is_path_inside_folder("/no/such/Lib/a.pdf", "/no/such/lib"));
  EXPECT_FALSE(is_path_inside_folder("/no/such/library/a.pdf", "/no/such/lib"));
  EXPECT_FALSE(is_path_inside_folder("/no/such/lib\\a.pdf", "/no/such/lib"));
  EXPECT_FALSE(is_path_inside_folder("/private/no/x/a.pdf", "/no/x"));
}

}  // namespace
}  // namespace papyrel::library
