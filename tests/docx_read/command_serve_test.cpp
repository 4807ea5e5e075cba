// `read_docx_from_path` through the real `papyrel serve`: its answer's JSON, its arguments and its
// errors.
#include <gtest/gtest.h>

#include "docx_read/docx_fixture.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

using nlohmann::json;

// One session serves a successful import and then three failing calls in a row, so an error answer
// must leave the process able to take the next request.
TEST(ReadDocxCommand, AnswersTheImportAsJson) {
  TempDir tmp;
  const auto docx = write_docx(
      tmp / "paper.docx",
      {.body = R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Intro</w:t></w:r></w:p>)"
               R"(<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>Text</w:t></w:r></w:p>)",
       .core = R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
               R"(xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>A paper</dc:title></cp:coreProperties>)"});
  ServeSession session(tmp / "app");

  // A null documentId is accepted here, and the absent.docx call below leaves the key out and
  // still gets as far as opening the file, so null and absent both pass the argument check.
  auto ok = session.call("read_docx_from_path", {{"path", docx.string()}, {"documentId", nullptr}});
  ASSERT_TRUE(ok.ok) << ok.error;
  // Comparing the dumped text fixes the order of the keys and the presence of null fields as well
  // as the values, so reordering or leaving out a null key fails here.
  EXPECT_EQ(ok.value.dump(),
            R"({"blocks":[{"type":"heading","level":1,"runs":[{"text":"Intro","bold":false,"italic":false,)"
            R"("superscript":false,"subscript":false,"hyperlink":null,"anchor":null,"mathLatex":null,"mathDisplay":false}]},)"
            R"({"type":"paragraph","runs":[{"text":"Text","bold":false,"italic":true,"superscript":false,"subscript":false,)"
            R"("hyperlink":null,"anchor":null,"mathLatex":null,"mathDisplay":false}],"wordStyle":null,"align":null}],)"
            R"("warnings":[],"core_title":"A paper"})");

  EXPECT_EQ(session.call("read_docx_from_path", {{"path", (tmp / "absent.docx").string()}}).error,
            "Failed to open file: No such file or directory");
  // With no arguments the error only has to name the missing key; its wording is left open.
  const auto missing = session.call("read_docx_from_path", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("path"), std::string::npos) << missing.error;
  // The path is valid, so the number given for documentId is what causes the refusal.
  const auto wrong_type = session.call("read_docx_from_path", {{"path", docx.string()}, {"documentId", 5}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_NE(wrong_type.error.find("documentId"), std::string::npos) << wrong_type.error;
}

}  // namespace
}  // namespace papyrel::testing
