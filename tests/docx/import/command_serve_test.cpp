// `read_docx_from_path` through the real `papyrel serve`: its answer's JSON, its arguments and its
// errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "docx/import/docx_fixture.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/image.h"

namespace papyrel::docx {

using namespace papyrel::testing;
namespace {

using nlohmann::json;

// Compares the answer as dumped text, which pins the key order and the explicit null fields along
// with the values. The expected order is not alphabetical ("warnings" comes before "core_title"),
// so a change in how the answer is built shows up here even when the values stay the same.
TEST(ReadDocxCommand, AnswersTheImportAsJson) {
  TempDir tmp;
  const auto docx = write_docx(
      tmp / "paper.docx",
      {.body = R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Intro</w:t></w:r></w:p>)"
               R"(<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>Text</w:t></w:r></w:p>)",
       .core = R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
               R"(xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>A paper</dc:title></cp:coreProperties>)"});
  ServeSession session(tmp / "app");

  // A null documentId has to be accepted like a missing one; the file holds no pictures, so no id
  // is needed to store them.
  auto ok = session.call("read_docx_from_path", {{"path", docx.string()}, {"documentId", nullptr}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value.dump(),
            R"({"blocks":[{"type":"heading","level":1,"runs":[{"text":"Intro","bold":false,"italic":false,)"
            R"("superscript":false,"subscript":false,"hyperlink":null,"anchor":null,"mathLatex":null,"mathDisplay":false}]},)"
            R"({"type":"paragraph","runs":[{"text":"Text","bold":false,"italic":true,"superscript":false,"subscript":false,)"
            R"("hyperlink":null,"anchor":null,"mathLatex":null,"mathDisplay":false}],"wordStyle":null,"align":null}],)"
            R"("warnings":[],"core_title":"A paper"})");

  // Here documentId is left out altogether. The call still gets as far as opening the file, so the
  // error is the one for the absent path and not one about arguments.
  EXPECT_EQ(session.call("read_docx_from_path", {{"path", (tmp / "absent.docx").string()}}).error,
            "Failed to open file: No such file or directory");
  // For bad arguments only the argument's name is looked for in the error, so the rest of the
  // wording may change without breaking the test.
  const auto missing = session.call("read_docx_from_path", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("path"), std::string::npos) << missing.error;
  const auto wrong_type = session.call("read_docx_from_path", {{"path", docx.string()}, {"documentId", 5}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_NE(wrong_type.error.find("documentId"), std::string::npos) << wrong_type.error;
}

// Pictures of a Word file imported for a writing document become that document's assets: the
// blocks name them, the asset commands read back the very bytes of the package, and two pictures
// with one file name keep apart.
TEST(ReadDocxCommand, StoresPicturesAsAssetsOfTheDocument) {
  TempDir tmp;
  auto drawing = [](std::string_view rid) {
    return fmt::format(
        R"(<w:p><w:r><w:drawing><wp:inline><wp:docPr id="1" name="pic"/><a:graphic><a:graphicData><pic:pic>)"
        R"(<pic:blipFill><a:blip r:embed="{}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>)"
        R"(</w:drawing></w:r></w:p>)",
        rid);
  };
  const std::string first = tiny_png();
  // Eight bytes for 2x1 pixels make four bytes a pixel. The result differs from tiny_png, so a
  // mix-up of the two assets is caught below.
  const std::string second = *utils::encode_png(std::vector<std::uint8_t>(8, 200), 2, 1);  // same name, other bytes
  // The pictures lie in different folders of the package but share the base name "figure.png",
  // which makes the stored names collide.
  const auto docx = write_docx(tmp / "pictures.docx",
                               {.body = para("Figures") + drawing("rId1") + drawing("rId2"),
                                .relationships = word_relationships({{"rId1", "image", "media/figure.png"},
                                                                     {"rId2", "image", "media2/figure.png"}}),
                                .extra = {{"word/media/figure.png", first}, {"word/media2/figure.png", second}}});
  ServeSession session(tmp / "app");

  auto imported = session.call("read_docx_from_path", {{"path", docx.string()}, {"documentId", "doc-7"}});
  ASSERT_TRUE(imported.ok) << imported.error;
  // Other warnings are let through; only a failure to save a picture would spoil this test.
  for (const auto& warning : imported.value["warnings"])
    EXPECT_EQ(warning.get<std::string>().find("could not be saved"), std::string::npos) << warning;
  std::vector<std::string> paths;
  for (const auto& block : imported.value["blocks"])
    if (block["type"] == "image") paths.push_back(block["relativePath"].get<std::string>());
  // The second picture gets the suffix "_2" before its extension. This must be an assertion that
  // stops the test, because the loop below uses the index of a path to look into an array of two.
  ASSERT_EQ(paths, (std::vector<std::string>{"assets/figure.png", "assets/figure_2.png"}));

  const std::string expected[] = {first, second};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Reads each picture back through a separate command with the document id and the path from
    // the block, so the check covers what was stored and not only what the import answered.
    auto read = session.call("read_document_asset_as_base64", {{"documentId", "doc-7"}, {"relativePath", paths[i]}});
    ASSERT_TRUE(read.ok) << read.error;
    auto bytes = utils::base64_decode(read.value.get<std::string>());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, expected[i]) << paths[i];
  }
  // Exactly two entries: the import may not leave additional assets behind.
  auto listed = session.call("list_document_assets", {{"documentId", "doc-7"}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.size(), 2u);
}

}  // namespace
}  // namespace papyrel::docx
