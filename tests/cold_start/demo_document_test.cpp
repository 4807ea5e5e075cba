// The demo writing document of a new installation and its pictures.
#include <gtest/gtest.h>

#include "cold_start/demo_document.h"
#include "cold_start_fixture.h"
#include "stories_db/documents.h"
#include "support/temp_dir.h"

namespace papyrel::cold_start {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The title inside the text differs from "Demo" on purpose, so a test can tell whether the stored
// title came from the text or was set afterwards.
const std::string kDemo =
    "\\documentclass{article}\n\\title{A Title From The Text}\n\\begin{document}\n"
    "Look at \\includegraphics{assets/plot.png} and assets/figs/curve.png.\n\\end{document}\n";

// Tests go through run() and then inspect two separate results: the rows in the document store and
// the picture files under the app-data folder.
class DemoDocumentTest : public ColdStartTest {
 protected:
  // Google Test allows one stderr capture at a time, so a caller must not have its own capture
  // open here.
  std::string run() {
    ::testing::internal::CaptureStderr();
    create_demo_document();
    return ::testing::internal::GetCapturedStderr();
  }
  // ASSERT macros need a function returning void, so a store error is recorded with EXPECT and an
  // empty list is returned. Callers that index the result must check its size first.
  std::vector<stories_db::StorySummary> documents() {
    auto list = stories_db::list_documents();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<stories_db::StorySummary>{};
  }
  // A document without a picture folder gives an empty list. Directory iteration has no fixed
  // order, hence the sort. Sub-folders would be listed too, so a wrongly copied one shows up as an
  // extra name.
  std::vector<std::string> assets_of(const std::string& id) const {
    std::vector<std::string> names;
    const fs::path dir = app_data() / "assets" / "images" / id;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(DemoAssetReferences, NamesAfterAssetsUpToBraceBlankOrBackslash) {
  // A name runs from just after "assets/" to the first closing brace, white space or backslash. In
  // the second case a space, a tab and the backslash of \par end the three names in turn. When
  // nothing stands between the prefix and the terminator, as in "assets/}", no entry is made. The
  // two bytes of é stay in the name, while the three bytes of the em space end it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\\includegraphics{assets/a.png}", {"a.png"}},
      {"assets/a.png and assets/b.png\tassets/c.png\\par", {"a.png", "b.png", "c.png"}},
      {"assets/a.png assets/a.png", {"a.png"}},  // each name once, first occurrence first
      {"myassets/x.png", {"x.png"}},              // may begin inside a longer word
      {"assets/figs/plot.png}", {"figs/plot.png"}},
      {"assets/} assets/ x assets/\\y", {}},
      {"assets/caf\xC3\xA9.png\xE2\x80\x83next", {"caf\xC3\xA9.png"}},  // an em space ends the name
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(demo_asset_references(text), names) << text;
}

TEST_F(DemoDocumentTest, EmptyStoreGetsTheDemoWithThePicturesOfTheFirstFilledFolder) {
  write_text(templates() / "documents" / "Demo.txt", kDemo);
  write_text(templates() / "documents" / "assets" / "plot.png", "png-1");
  write_text(templates() / "documents" / "assets" / "photo.jpg", "jpg-1");
  write_text(templates() / "documents" / "assets" / "sub" / "ignored.png", "x");
  write_text(templates() / "assets" / "later.png", "not reached: an earlier folder gave files");

  // The chosen folder is copied by its direct files, not by what the text mentions: photo.jpg is
  // never referenced yet arrives, and the sub folder is left behind. That gives the count of 2 in
  // the message below.
  const std::string err = run();
  const auto docs = documents();
  ASSERT_EQ(docs.size(), 1u) << err;
  EXPECT_EQ(docs[0].title, "Demo");  // replaces the title taken from the text
  EXPECT_EQ(docs[0].status, "draft");
  EXPECT_EQ(stories_db::get_document(docs[0].id)->value().content, kDemo);
  EXPECT_EQ(assets_of(docs[0].id), (std::vector<std::string>{"photo.jpg", "plot.png"}));
  EXPECT_NE(err.find("[cold_start] copied 2 demo asset(s) for document " + docs[0].id), std::string::npos) << err;
  EXPECT_NE(app_log().find("[cold_start] created Demo document " + docs[0].id), std::string::npos);

  // A store with a document is left alone.
  const std::string again = run();
  // The count comes from the store, not from a marker left by the first run, which is why deleting
  // the document below makes a new demo possible.
  EXPECT_NE(again.find("[cold_start] skip documents (already have 1 document/s)"), std::string::npos);
  EXPECT_EQ(documents().size(), 1u);

  // Once every document is deleted, the next start creates a new demo; the old pictures stay.
  ASSERT_TRUE(stories_db::delete_document(docs[0].id));
  run();
  const auto second = documents();
  ASSERT_EQ(second.size(), 1u);
  // Pictures are filed under the document's id, so a fresh id keeps the second set apart from the
  // first.
  EXPECT_NE(second[0].id, docs[0].id);
  EXPECT_EQ(assets_of(docs[0].id).size(), 2u);
  EXPECT_EQ(assets_of(second[0].id).size(), 2u);
}

TEST_F(DemoDocumentTest, ReferencedPicturesWhenNoFolderHoldsAFile) {
  write_text(templates() / "documents" / "Demo.txt",
             "\\includegraphics{assets/figs/plot.png} again assets/figs/plot.png, and assets/missing.png\n");
  fs::create_directories(templates() / "documents" / "assets");               // empty: passed over
  fs::create_directories(templates() / "documents" / "Demo.assets" / "empty");  // only a sub-folder
  write_text(templates() / "assets" / "figs" / "plot.png", "plot");             // only in a sub-folder

  // No candidate folder directly holds a file, so each reference is looked up by its relative path
  // instead. figs/plot.png is found below templates/assets, and missing.png is only reported,
  // without failing the run.
  const std::string err = run();
  const auto docs = documents();
  ASSERT_EQ(docs.size(), 1u) << err;
  // Referenced twice, copied once, stored flat under its last component.
  EXPECT_EQ(assets_of(docs[0].id), (std::vector<std::string>{"plot.png"}));
  EXPECT_EQ(read_text(app_data() / "assets/images" / docs[0].id / "plot.png"), "plot");
  EXPECT_NE(err.find("[cold_start] demo asset referenced but not found: missing.png\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[cold_start] copied 1 demo asset(s) for document " + docs[0].id), std::string::npos) << err;
}

TEST_F(DemoDocumentTest, NothingIsCreatedWithoutAReadableTemplate) {
  struct Case {
    const char* what;
    std::function<void(DemoDocumentTest&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no templates root", [](DemoDocumentTest&) {}, "[cold_start] cannot get templates root for documents: templates not found"},
      {"no Demo.txt", [](DemoDocumentTest& t) { fs::create_directories(t.templates() / "documents"); },
       "[cold_start] demo document template not found at "},
      {"a folder in its place", [](DemoDocumentTest& t) { fs::create_directories(t.templates() / "documents/Demo.txt"); },
       "[cold_start] failed to read demo document template: "},
      {"text that is not UTF-8", [](DemoDocumentTest& t) { write_text(t.templates() / "documents/Demo.txt", "\xFF"); },
       "[cold_start] failed to read demo document template: stream did not contain valid UTF-8"},
  };
  // The store is kept between cases. That works because no case may create a document; if one did,
  // later cases would print the skip message instead of their own line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_.path() / "resources");
    // A folder named Demo.txt passes the check for existence and fails only when read, so it gives
    // a different message from a missing file. The byte FF can't occur in UTF-8, so that case
    // fails on content.
    c.arrange(*this);
    const std::string err = run();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_TRUE(documents().empty());
  }
}

TEST_F(DemoDocumentTest, AssetFoldersInProbingOrder) {
  const fs::path root = "/t";
  // The two middle entries derive from the template file's own parent folder. As that parent is
  // documents, the third repeats the first, and the repeat is kept. A bare file name has no
  // parent, so below only the two entries built from the root remain.
  EXPECT_EQ(demo_asset_dirs(root, root / "documents/Demo.txt"),
            (std::vector<fs::path>{"/t/documents/assets", "/t/documents/Demo.assets", "/t/documents/assets", "/t/assets"}));
  EXPECT_EQ(demo_asset_dirs(root, "Demo.txt"), (std::vector<fs::path>{"/t/documents/assets", "/t/assets"}));
}

}  // namespace
}  // namespace papyrel::cold_start
