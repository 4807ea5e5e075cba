/*
 * Pins down how PDF bytes are cut after their end marker, how Info strings become UTF-8, how Info
 * fields are read from a file, and when bytes count as encrypted. Each test walks a table of
 * inputs and expected results, using EXPECT so that one failing row doesn't hide the rest.
 * Cutting, decoding and the encryption check work on strings in memory; reading Info fields needs
 * real files, which raw_pdf builds and the test writes to a temporary folder.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pdf/pdf_document.h"
#include "pdf/plain_text.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

// The cut falls after the last marker plus one directly following CR, LF or CRLF, and there is
// none when nothing comes after that. In "abc%%EOF\r\njunk" the marker ends at 8 and the CRLF at
// 10, so the cut is 10.
TEST(TruncateAfterLastEof, CutRule) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> cut;
  };
  const std::vector<Case> cases = {
      {"abc%%EOF", std::nullopt},
      {"abc%%EOF\r", std::nullopt},
      {"abc%%EOF\n", std::nullopt},
      {"abc%%EOF\r\n", std::nullopt},
      {"abc%%EOF\n\r", 9},      // the CR does not directly follow the marker
      {"abc%%EOF junk", 8},
      {"abc%%EOF\r\njunk", 10},
      {"a%%EOF\n%%EOFxyz", 12},  // the last marker counts
      {"no marker", std::nullopt},
      {"%%EO", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_after_last_eof(c.bytes), c.cut) << c.bytes;
}

TEST(InfoStringDecoding, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  // The UTF-16 rows pass an explicit length because their zero bytes would end a plain literal
  // early. D83D DE00 joins to U+1F600, four bytes in UTF-8. Without a byte order mark, valid UTF-8
  // is kept; a lone E9 isn't valid, so that row falls to the standard encoding, where E9 is Ø and
  // the apostrophe turns curly.
  const std::vector<Case> cases = {
      {"utf-16be", std::string("\xFE\xFF\x00H\x00i", 6), "Hi"},
      {"utf-16le", std::string("\xFF\xFEH\x00i\x00", 6), "Hi"},
      {"odd trailing byte ignored", std::string("\xFE\xFF\x00H\x00i\x00", 7), "Hi"},
      {"unpaired surrogate", std::string("\xFE\xFF\xD8\x00\x00x", 6), "\xEF\xBF\xBDx"},
      {"surrogate pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      {"utf-8 unchanged", "M\xC3\xBCller's  title", "M\xC3\xBCller's title"},
      {"standard encoding", "Caf\xE9 isn't", "Caf\xC3\x98 isn\xE2\x80\x99t"},
      {"standard encoding drops unassigned", "A\x7F\x80\xA0\xFE" "B", "AB"},
      {"white space only", " \t\r\n ", std::nullopt},
      {"folded", "  A\n\tB  ", "A B"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_info_string_bytes(c.bytes), c.text) << c.name;
  EXPECT_EQ(standard_encoding_char(0x60), U'\u2018');
  EXPECT_EQ(standard_encoding_char(0xE1), U'\u00C6');
}

// A minimal classic PDF with the given trailer extras, offsets computed.
std::string raw_pdf(const std::string& info_object, const std::string& trailer_extra) {
  std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>",
  };
  // Becomes object 4, which is why callers pass "/Info 4 0 R" with it.
  if (!info_object.empty()) objects.push_back(info_object);
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Must be taken before the object is appended: the first one starts at 9, right after the
    // header line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Classic xref entries are exactly 20 bytes, so the ten-digit padding and the space before the
  // newline both matter.
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<</Size {}/Root 1 0 R{}>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, trailer_extra, xref);
  return out;
}

TEST(ReadInfoFields, ObjectKinds) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string pdf;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"string title", raw_pdf("<</Title (Plain Title)>>", "/Info 4 0 R"), "Plain Title"},
      {"hex title", raw_pdf("<</Title <FEFF00480069>>>", "/Info 4 0 R"), "Hi"},
      {"name title", raw_pdf("<</Title /Foo>>", "/Info 4 0 R"), std::nullopt},
      {"info not a dictionary", raw_pdf("[(x)]", "/Info 4 0 R"), std::nullopt},
      {"no info", raw_pdf("", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = (dir / (std::string(c.name) + ".pdf")).string();
    testing::write_bytes(path, c.pdf);
    EXPECT_EQ(read_pdf_info_fields(path).title, c.title) << c.name;
    // An unusable title or Info object must not stop the pages from being counted; a failed count
    // becomes 0 and fails here.
    EXPECT_EQ(count_pdf_pages(path).value_or(0), 1u) << c.name;
  }
  const auto path = (dir / "meta.pdf").string();
  testing::write_bytes(path, raw_pdf("<</Title (T)/Author (A)/Subject (S)>>", "/Info 4 0 R"));
  const PdfInfoFields fields = read_pdf_info_metadata(path);
  EXPECT_EQ(fields.title, std::optional<std::string>("T"));
  EXPECT_EQ(fields.author, std::optional<std::string>("A"));
  EXPECT_EQ(fields.subject, std::optional<std::string>("S"));
  EXPECT_EQ(fields.total_pages, 1u);
}

TEST(EncryptionProbe, TrailerRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool encrypted;
  };
  // Long enough to push /Encrypt out of the stretch near the end that is searched when no trailer
  // keyword exists.
  const std::string pad(20000, ' ');
  const std::vector<Case> cases = {
      {"last trailer names Encrypt", "%PDF\ntrailer <</Encrypt 5 0 R>>\n%%EOF\n", true},
      {"only an earlier revision", "%PDF\ntrailer <</Encrypt 5 0 R>>\n%%EOF\ntrailer <</Size 3>>\n%%EOF\n", false},
      {"stream xref, Encrypt near the end", "%PDF\n<</Type/XRef/Encrypt 5 0 R>>\n%%EOF\n", true},
      {"stream xref, Encrypt too far back", "%PDF\n<</Encrypt 5 0 R>>" + pad + "%%EOF\n", false},
      {"short section", "trailer%%EOF", false},
      {"tiny", "/Enc", false},
      {"junk after eof ignored", "%PDF\ntrailer <</Size 1>>\n%%EOF\n/Encrypt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_look_encrypted(c.bytes), c.encrypted) << c.name;
}

}  // namespace
}  // namespace papyrel::pdf
