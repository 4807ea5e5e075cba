/*
 * Writes small PDFs to a temporary directory and reads them back through the native pdfium reader,
 * the plain-text engine and the entry points that combine both, checking text, geometry, page
 * counts and error wording. Most tests follow one path: build a spec or raw bytes, write the file,
 * extract, then search the page text. Calling one engine directly shows what that engine gives,
 * while the combined calls show which page or error comes out of the two. The last two tests need
 * no file and feed counts, scores and page lists straight into the choosing and merging rules.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "pdf/native_text.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_file.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/hostile_pdfs.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

using testing::ScopedEnv;

using testing::PdfSpec;
using testing::TempDir;

// The test framework builds a new fixture object for each test, so the directory and the
// environment setting are set up afresh, and file names need to differ only within one test.
class EnginesTest : public ::testing::Test {
 protected:
  // Hands back a plain string because the extraction functions take the path in that form.
  std::string write(const std::string& name, const PdfSpec& spec) {
    return testing::write_pdf(dir_ / name, spec).string();
  }
  // Writes bytes exactly as given, for files that a spec cannot describe: junk, cut files and
  // damaged trees. Loops that reuse a name such as claims.pdf count on the later write replacing
  // the earlier bytes.
  std::string write_raw(const std::string& name, std::string_view bytes) {
    testing::write_bytes(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  // Calls the native reader directly, without the merge that could swap in a page from the second
  // engine. A failed binding comes back as the error of the same result type, so a test prints it
  // through pages.error() like an extraction error.
  Result<std::vector<StructuredPage>> native_pages(const std::string& path) {
    auto binding = bind_pdfium();
    if (!binding) return Err(binding.error());
    return extract_native_pdfium_pages(*binding, path);
  }
  TempDir dir_;
  // Holds the engine choice without a value while a test runs, so a setting in the developer's
  // shell cannot change which engine the combined calls use. Tests that need a choice set their
  // own on top of it.
  ScopedEnv engine_{"PAPYREL_PDF_TEXT_ENGINE", nullptr};
};

// Covers one page from its size down to single characters. The heading is placed at x 72, y 770 in
// PDF points, which count upwards from the bottom edge, so on a page 842 high its baseline is 842
// - 770 = 72 points from the top.
TEST_F(EnginesTest, NativePageCarriesGeometryFontsAndCharacters) {
  PdfSpec spec;
  testing::PdfPageSpec page;
  page.texts.push_back({72, 770, "Heading Of The Test Page", "Helvetica-Bold", 16});
  for (auto& t : testing::text_lines(testing::sample_lines(6), 72, 740)) page.texts.push_back(t);
  spec.pages.push_back(page);
  auto pages = native_pages(write("geometry.pdf", spec));
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 1u);
  const StructuredPage& p = (*pages)[0];
  EXPECT_EQ(p.source_type, TextSourceType::native);
  // The page size stays in points, while the boxes checked below are fractions of it.
  EXPECT_FLOAT_EQ(p.width, 595.0f);
  EXPECT_FLOAT_EQ(p.height, 842.0f);
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix:
  // the heading has to be the first text on the page.
  EXPECT_EQ(p.text.rfind("Heading Of The Test Page", 0), 0u) << p.text;
  EXPECT_GE(p.quality_score, 0.9f);
  ASSERT_FALSE(p.blocks.empty());
  const StructuredLine& heading = p.blocks[0].lines[0];
  ASSERT_TRUE(heading.bbox);
  // 72 / 595 is about 0.121, and the tolerance of 0.01 allows roughly 6 points of side bearing or
  // rounding.
  EXPECT_NEAR(heading.bbox->x, 72.0 / 595.0, 0.01);
  // The baseline sits 72 pt below the top edge; the box reaches a little above and below it.
  EXPECT_LT(heading.bbox->y, 72.0 / 842.0);
  // Together with the check before it this puts the baseline, at about 0.0855 of the height,
  // inside the box. It also proves that y runs downwards from the top edge, the reverse of the
  // PDF's own direction.
  EXPECT_GT(heading.bbox->y + heading.bbox->height, 72.0 / 842.0);
  // An absent font name becomes an empty string, which fails the search instead of throwing.
  // Looking for a part of the name leaves room for a style suffix or a subset prefix.
  EXPECT_NE(heading.font_name.value_or("").find("Helvetica"), std::string::npos);
  EXPECT_NEAR(heading.font_size.value_or(0), 16.0f, 0.01f);
  EXPECT_FALSE(p.chars.empty());
  EXPECT_EQ(p.chars[0].ch, U'H');
}

TEST_F(EnginesTest, TwoColumnsReadLeftColumnFirst) {
  const std::string path = write("two-columns.pdf", testing::two_column_pdf());
  auto pages = native_pages(path);
  ASSERT_TRUE(pages) << pages.error();
  const std::string& text = (*pages)[0].text;
  const auto title = text.find("A Study of Column Reading Order");
  const auto left12 = text.find("Left column line 12");
  const auto right1 = text.find("Right column line 1 ");
  // These stop the test because npos is the largest value of its type: a right column that was
  // missing would otherwise pass the "less than" check below.
  ASSERT_NE(title, std::string::npos) << text;
  ASSERT_NE(left12, std::string::npos) << text;
  ASSERT_NE(right1, std::string::npos) << text;
  EXPECT_LT(title, left12);
  EXPECT_LT(left12, right1);

  // The combined entry may take the page from either engine, so the column order is checked again
  // on its result.
  auto merged = extract_text_by_pages(path);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_LT((*merged)[0].find("Left column line 12"), (*merged)[0].find("Right column line 1 "));
}

// Both engines have to join the word by themselves, since the combined call can pick either one's
// page. A break left in place would split "example" and make each of these searches fail.
TEST_F(EnginesTest, HyphenatedLineBreakIsRejoined) {
  const std::string path = write("hyphen.pdf", testing::hyphenated_break_pdf());
  auto pages = native_pages(path);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_NE((*pages)[0].text.find("the example shows"), std::string::npos) << (*pages)[0].text;
  auto plain = plain_text_pages(path);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE((*plain)[0].find("the example shows"), std::string::npos) << (*plain)[0];
  auto texts = extract_text_by_pages(path);
  ASSERT_TRUE(texts);
  EXPECT_NE((*texts)[0].find("example"), std::string::npos);
}

// The bytes C2 AD are U+00AD in UTF-8. The first line ends in "exam" plus that character and the
// next begins with "ple", so the joined text must read "example and more".
TEST_F(EnginesTest, SoftHyphenAtLineEndIsAWordBreakingHyphen) {
  const std::string path = write("soft-hyphen.pdf", testing::single_page_pdf({
                                                        "Running text with a long word at the end: exam\xC2\xAD",
                                                        "ple and more words follow on the next line here.",
                                                    }));
  auto pages = native_pages(path);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_NE((*pages)[0].text.find("example and more"), std::string::npos) << (*pages)[0].text;
  bool soft_hyphen_left = false;
  // The character list is kept apart from the page text, so a clean text would not prove that the
  // soft hyphen is gone from here too.
  for (const auto& c : (*pages)[0].chars) soft_hyphen_left |= c.ch == 0x00AD;
  EXPECT_FALSE(soft_hyphen_left);
}

TEST_F(EnginesTest, LigaturesComeOutAsLetters) {
  const std::string path = write("ligature.pdf", testing::ligature_pdf());
  // The braced list holds its own copies of the two strings, so they stay valid after the
  // temporary results they came from are gone. A failed extraction throws in value().
  for (const auto& text : {native_pages(path).value()[0].text, plain_text_pages(path).value()[0]}) {
    EXPECT_NE(text.find("final results of the efficient flow model"), std::string::npos) << text;
    EXPECT_NE(text.find("first figure"), std::string::npos) << text;
    // EF AC are the first two bytes of the UTF-8 form of the Latin ligatures, so one search finds
    // each of them whatever its third byte is.
    EXPECT_EQ(text.find("\xEF\xAC"), std::string::npos) << text;  // no U+FB0x left
  }
}

// The reported width and height are swapped against the upright page of the first test, 842 by
// 595, because size and reading order follow the page as a viewer shows it, after the rotation is
// applied.
TEST_F(EnginesTest, RotatedPageReadsInItsDisplayedFrame) {
  const std::string path = write("rotated.pdf", testing::rotated_page_pdf());
  auto pages = native_pages(path);
  ASSERT_TRUE(pages) << pages.error();
  const StructuredPage& p = (*pages)[0];
  EXPECT_FLOAT_EQ(p.width, 842.0f);
  EXPECT_FLOAT_EQ(p.height, 595.0f);
  EXPECT_EQ(p.text.rfind("Rotated page text reads upright", 0), 0u) << p.text;
  EXPECT_LT(p.text.find("upright"), p.text.find("A second line"));
}

// The last number of each text is its angle in degrees. A quarter turn drops the text from the
// page, while a half turn keeps it.
TEST_F(EnginesTest, RotatedCharactersAreDroppedUpsideDownKept) {
  PdfSpec spec;
  testing::PdfPageSpec page;
  page.texts.push_back({72, 700, "Upright words on the page here", "Helvetica", 12, 0});
  page.texts.push_back({300, 300, "Vertical words", "Helvetica", 12, 90});
  page.texts.push_back({500, 500, "Upside down", "Helvetica", 12, 180});
  spec.pages.push_back(page);
  auto pages = native_pages(write("angles.pdf", spec));
  ASSERT_TRUE(pages) << pages.error();
  const std::string& text = (*pages)[0].text;
  EXPECT_NE(text.find("Upright words"), std::string::npos) << text;
  EXPECT_EQ(text.find("Vertical"), std::string::npos) << text;
  EXPECT_NE(text.find("U"), std::string::npos);
  std::size_t upside = 0;
  // The dropped line "Vertical words" has a w as well, so a count of two speaks for the
  // upside-down text only together with the check above that "Vertical" is gone.
  for (const auto& c : (*pages)[0].chars) upside += c.ch == U'w' ? 1 : 0;
  EXPECT_GE(upside, 2u);  // "words" upright plus "down" upside down
}

// No password is passed to the readers, so both engines fail and their messages are joined, pdfium
// first. The encryption check still answers, since it does not need the file to be opened with the
// password.
TEST_F(EnginesTest, EncryptedFileWithUserPassword) {
  PdfSpec spec = testing::single_page_pdf(testing::sample_lines(8));
  spec.encryption = testing::PdfEncryption{"secret", "owner"};
  const std::string path = write("locked.pdf", spec);
  EXPECT_TRUE(is_pdf_encrypted(path));
  auto pages = extract_structured_pages(path, false);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().rfind("pdfium: pdfium load: ", 0), 0u) << pages.error();
  EXPECT_NE(pages.error().find("; pdf-extract: Failed to extract text by pages: "), std::string::npos) << pages.error();
  // Both entry points must report the same joined message, so a caller can treat them alike.
  EXPECT_EQ(extract_text_by_pages(path).error(), pages.error());
}

// Being encrypted and being unreadable are separate answers: the check is true here although text
// and title come out with no password given.
TEST_F(EnginesTest, EncryptedFileWithoutUserPasswordReads) {
  PdfSpec spec = testing::single_page_pdf(testing::sample_lines(8));
  spec.encryption = testing::PdfEncryption{"", "owner"};
  // Strings in an encrypted PDF are encrypted too, so the title has to be decrypted before its
  // byte order mark can be seen and the UTF-16 decoded.
  spec.info_title = testing::utf16be_with_bom("Open Encrypted Paper");
  const std::string path = write("open-encrypted.pdf", spec);
  EXPECT_TRUE(is_pdf_encrypted(path));
  auto texts = extract_text_by_pages(path);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_NE((*texts)[0].find(testing::sample_lines(8)[0].substr(0, 30)), std::string::npos) << (*texts)[0];
  EXPECT_EQ(read_pdf_info_fields(path).title, std::optional<std::string>("Open Encrypted Paper"));
}

// Reads a file with extra bytes behind its end marker through the plain engine, the combined call,
// the document loader and the page counter, since each of them opens the file on its own.
TEST_F(EnginesTest, JunkAfterEofStillReads) {
  const std::string bytes = testing::with_junk_after_eof(testing::make_pdf_bytes(testing::hyphenated_break_pdf()));
  const std::string path = write_raw("junk.pdf", bytes);
  // Makes sure the fixture really gives the truncation something to cut; without that the checks
  // below would say nothing about junk.
  ASSERT_TRUE(truncate_after_last_eof(bytes));
  for (auto result : {plain_text_pages(path), extract_text_by_pages(path)}) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE((*result)[0].find("example"), std::string::npos);
  }
  EXPECT_TRUE(load_pdf_document(path));
  EXPECT_EQ(count_pdf_pages(path).value_or(0), 1u);
}

// A PDF followed by more bytes than it holds is read up to its last "%%EOF" first (its tail is not
// searched for objects); a tail that holds a later object (a save whose end was lost) is read with
// the file, and a short tail changes nothing.
TEST_F(EnginesTest, TailsAfterTheLastEof) {
  const std::string pdf = testing::claimed_pages_pdf("1");
  const std::string newer = "BT /F1 12 Tf 72 700 Td (Newer pages) Tj ET";
  // Reuses object number 4 for a new content stream, with the length taken from the text so the
  // two cannot drift apart. No cross-reference table or end marker follows, as in a save that was
  // interrupted.
  const std::string later_save = "\n4 0 obj\n<</Length " + std::to_string(newer.size()) + ">>stream\n" + newer +
                                 "\nendstream\nendobj\n";
  struct Case {
    const char* name;
    std::string tail;
    bool read_up_to_the_cut;
    const char* text;
  };
  // Tails four times the PDF's size outweigh it, and the short one does not. The junk ends in an
  // object header that is never completed, which must not count as a later object. The later save
  // is padded with spaces to the same weight, so the complete object in it is the one thing that
  // prevents the cut.
  const std::vector<Case> cases = {
      {"zeros", std::string(4 * pdf.size(), '\0'), true, "Hello pages"},
      {"junk", std::string(4 * pdf.size(), 'x') + " 7 0 obj <<", true, "Hello pages"},
      {"short junk", "garbage after the end", false, "Hello pages"},
      {"a later save", later_save + std::string(4 * pdf.size(), ' '), false, "Newer pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_raw(std::string(c.name) + ".pdf", pdf + c.tail);
    // The cut is a byte offset from the start of the file. Equal to pdf.size() it drops the whole
    // tail and nothing of the PDF itself.
    EXPECT_EQ(outweighing_tail_cut(path),
              c.read_up_to_the_cut ? std::optional<std::uint64_t>(pdf.size()) : std::nullopt);
    // The second engine reads a later save's object or the earlier one, as it recovers them.
    for (auto result : {plain_text_pages(path), extract_text_by_pages(path)}) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->size(), 1u);
      EXPECT_NE((*result)[0].find(" pages"), std::string::npos) << (*result)[0];
    }
    auto native = native_pages(path);
    ASSERT_TRUE(native) << native.error();
    ASSERT_EQ(native->size(), 1u);
    // The native reader shows which version was read: "Newer pages" appears only if the object in
    // the tail replaced the earlier one.
    EXPECT_NE((*native)[0].text.find(c.text), std::string::npos) << (*native)[0].text;
    EXPECT_EQ(count_pdf_pages(path).value_or(0), 1u);
  }
}

// Each function has its own answer to a file it cannot read: the extractors and the page counter
// return an error, the metadata reader reports zero pages, and the encryption check says false.
TEST_F(EnginesTest, DamagedAndForeignFiles) {
  const std::string garbage = write_raw("garbage.pdf", testing::not_a_pdf());
  auto result = extract_structured_pages(garbage, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("pdfium: pdfium load: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("; pdf-extract: Failed to extract text by pages: "), std::string::npos);
  auto count = count_pdf_pages(garbage);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().rfind("Failed to load PDF: ", 0), 0u);
  EXPECT_EQ(read_pdf_info_metadata(garbage).total_pages, 0u);

  const std::string missing = (dir_ / "missing.pdf").string();
  // A missing file gives the system's own message behind a fixed prefix, so it can be told from a
  // file that exists but does not parse.
  EXPECT_EQ(plain_text_pages(missing).error(), "Failed to read PDF: No such file or directory");
  EXPECT_FALSE(is_pdf_encrypted(missing));
  EXPECT_FALSE(read_pdf_info_fields(missing).title);

  // A file cut in half: whatever the engines recover, the call never crashes and reports either
  // pages or the combined error.
  const std::string cut =
      write_raw("truncated.pdf", testing::truncated_pdf(testing::make_pdf_bytes(testing::two_column_pdf())));
  auto cut_result = extract_text_by_pages(cut);
  // Either outcome is accepted, because how much can be recovered from half a file is up to the
  // engines; an error still has to begin with the pdfium part.
  if (!cut_result) {
    EXPECT_EQ(cut_result.error().rfind("pdfium: ", 0), 0u);
  }
}

// The head of a PDF that stops inside its first object (no cross-reference table, no page tree):
// not a document, however each engine words it; a page tree claiming more pages than it holds
// gives the pages it holds, with their text.
TEST_F(EnginesTest, FilesThatAreNotWholeAndTreesThatClaimMore) {
  // The stream announces 4800 bytes, but the file ends right after the "stream" keyword.
  const std::string head = write_raw(
      "head.pdf", std::string("%PDF-1.5\n%\xbf\xf7\xa2\xfe\n1 0 obj\n<< /Type /ObjStm /Length 4800 /Filter "
                              "/FlateDecode /N 87 /First 732 >>\nstream"));
  // Structured pages are mapped to their texts so that both entry points yield the same result
  // type and fit in one braced list.
  for (auto result : {extract_text_by_pages(head), extract_structured_pages(head, false).map([](auto e) {
         std::vector<std::string> texts;
         for (const auto& p : e.pages) texts.push_back(p.text);
         return texts;
       })}) {
    ASSERT_FALSE(result);
    // Compared in full, so a change in either engine's wording or in the joining text shows up
    // here.
    EXPECT_EQ(result.error(),
              "pdfium: pdfium load: no page could be read from the file; pdf-extract: Failed to extract text by "
              "pages: error: Couldn't read xref table");
  }

  // One claim is absurd and one is plausible, and both must give a single page. A reader that
  // trusted the first would reserve or walk a billion entries.
  for (const char* claimed : {"1000000000", "3"}) {
    const std::string path = write_raw("claims.pdf", testing::claimed_pages_pdf(claimed));
    auto texts = extract_text_by_pages(path);
    ASSERT_TRUE(texts) << texts.error();
    ASSERT_EQ(texts->size(), 1u) << claimed;
    EXPECT_EQ((*texts)[0], "Hello pages") << claimed;
    EXPECT_EQ(count_pdf_pages(path).value_or(0), 1u) << claimed;
  }
}

// A page tree that yields no page is no document, whatever keeps the pages from being read: both
// entries answer the combined error, never an empty list of pages. A page the native reader cannot
// follow (an array nested 200,000 deep in its dictionary, a tree five times deeper than its page
// map is built for) is still a page, read by the second engine as pdftotext reads it. The tree stays
// a few thousand levels: the second engine's own walk costs the square of the depth, and a tree deep
// enough to cost it the page's work limit would make the result hang on the machine's speed.
TEST_F(EnginesTest, TreesWithoutPagesAreErrorsAndDeepPagesAreRead) {
  // The same reason stands twice because each engine reports it for itself.
  constexpr const char* kNoPage =
      "pdfium: pdfium load: no page could be read from the file; pdf-extract: Failed to extract text by pages: no "
      "page could be read from the file";
  for (const auto kind : {testing::BrokenPageTree::cycle, testing::BrokenPageTree::damaged_kids}) {
    const std::string path = write_raw("broken.pdf", testing::broken_page_tree_pdf(kind));
    auto texts = extract_text_by_pages(path);
    ASSERT_FALSE(texts) << texts->size();
    EXPECT_EQ(texts.error(), kNoPage);
    auto pages = extract_structured_pages(path, false);
    ASSERT_FALSE(pages);
    EXPECT_EQ(pages.error(), kNoPage);
  }
  // Writing the nested array takes 200,000 levels and the tree 5,000; the two strain different
  // recursions, one in parsing the page's dictionary and one in finding the page.
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"deep array", testing::deep_array_page_pdf(200000)}, {"deep tree", testing::deep_page_tree_pdf(5000)}}) {
    const std::string path = write_raw("deep.pdf", bytes);
    auto texts = extract_text_by_pages(path);
    ASSERT_TRUE(texts) << what << ": " << texts.error();
    // Comparing the whole list rules out an extra page and stray text as well as a missing line.
    EXPECT_EQ(*texts, std::vector<std::string>{"A hostile page with one line of text."}) << what;
    auto pages = extract_structured_pages(path, false);
    ASSERT_TRUE(pages) << what << ": " << pages.error();
    ASSERT_EQ(pages->pages.size(), 1u) << what;
    EXPECT_EQ(pages->pages[0].text, "A hostile page with one line of text.") << what;
    // The source shows that the second engine supplied the page, not a native read that happened
    // to succeed.
    EXPECT_EQ(pages->pages[0].source_type, TextSourceType::pdfExtract) << what;
  }
}

TEST_F(EnginesTest, PlainEngineModeUsesSecondEngineOnly) {
  // Replaces the fixture's cleared setting for this test.
  ScopedEnv engine("PAPYREL_PDF_TEXT_ENGINE", "pdf-extract");
  const std::string path = write("plain-mode.pdf", testing::two_column_pdf());
  auto result = extract_structured_pages(path, true);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].source_type, TextSourceType::pdfExtract);
  EXPECT_TRUE(result->warnings.empty());  // the layout and OCR pass is skipped
  // Plain text brings no geometry with it, so the width stays at zero.
  EXPECT_EQ(result->pages[0].width, 0.0f);

  // The value is compared with its case: the upper-case spelling is not recognised, and the page
  // comes from the native reader again.
  ScopedEnv other("PAPYREL_PDF_TEXT_ENGINE", "PDF-EXTRACT");
  auto hybrid = extract_structured_pages(path, false);
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->pages[0].source_type, TextSourceType::native);
}

TEST_F(EnginesTest, LayoutAndOcrPassWithoutModels) {
  // Both model directories point at folders that do not exist, so models installed on the machine
  // cannot change the warnings.
  ScopedEnv models("PAPYREL_OCR_MODEL_DIR", (dir_ / "no-ocr-models").c_str());
  ScopedEnv layout("DOCLAYOUT_MODEL_DIR", (dir_ / "no-layout-model").c_str());
  const std::string path = write("pass.pdf", testing::two_column_pdf());
  {
    // Without a value the OCR pass is tried, and the lack of models becomes a warning while the
    // page itself is still returned.
    ScopedEnv ocr("PAPYREL_PDF_OCR", nullptr);
    auto result = extract_structured_pages(path, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->warnings, std::vector<std::string>{"OCR fallback unavailable: portable OCR models not found; "
                                                         "run scripts/download_ocr_models.sh"});
    EXPECT_EQ(result->ocr_regions_checked, 0u);
    EXPECT_EQ(result->pages.size(), 1u);
  }
  {
    // Turning OCR off removes the warning too, since models that are not wanted are not looked
    // for.
    ScopedEnv ocr("PAPYREL_PDF_OCR", "off");
    auto result = extract_structured_pages(path, true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->warnings.empty());
  }
  {
    // The value is not trimmed: with a leading space it does not mean "off", so the warning
    // returns.
    ScopedEnv ocr("PAPYREL_PDF_OCR", " off");
    EXPECT_EQ(extract_structured_pages(path, true)->warnings.size(), 1u);
  }
}

// The blank page must keep its slot as an empty string. Callers find page n at index n - 1, and
// dropping it would move page three to index 1.
TEST_F(EnginesTest, PageWithoutTextStaysInPlace) {
  PdfSpec spec = testing::single_page_pdf(testing::sample_lines(3));
  spec.pages.push_back(testing::PdfPageSpec{});
  spec.pages.push_back(testing::single_page_pdf({"Third page text line here"}).pages[0]);
  auto texts = extract_text_by_pages(write("blank-middle.pdf", spec));
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 3u);
  EXPECT_EQ((*texts)[1], "");
  EXPECT_EQ((*texts)[2], "Third page text line here");
}

TEST_F(EnginesTest, InfoTitleEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> title;
  };
  // The title literals are split after \x9C because a hex escape takes in as many hex digits as
  // follow, and the "be" of "ber" would be read as part of it. Runs of white space shrink to one
  // space and the ends are trimmed, so a title of white space alone counts as no title.
  const std::vector<Case> cases = {
      {"utf-16be", testing::utf16be_with_bom("\xC3\x9C" "ber die Methode \xE2\x80\x93 Teil 2"),
       "\xC3\x9C" "ber die Methode \xE2\x80\x93 Teil 2"},
      {"pdfdoc ascii", testing::pdfdoc_bytes("  Plain   ASCII\ttitle "), "Plain ASCII title"},
      // Non-UTF-8 single bytes decode through StandardEncoding: 0xE9 is Ø there, and the ASCII
      // apostrophe is a right quotation mark.
      {"pdfdoc high byte", testing::pdfdoc_bytes("Caf\xC3\xA9's"), "Caf\xC3\x98\xE2\x80\x99s"},
      {"blank", " \t\n ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PdfSpec spec = testing::single_page_pdf({"Body text"});
    spec.info_title = c.bytes;
    spec.info_author = testing::pdfdoc_bytes("A. Author");
    const std::string path = write(std::string(c.name) + ".pdf", spec);
    const PdfInfoTexts info = read_pdf_info_fields(path);
    // The author stays readable and the subject stays absent whatever bytes the title has, so one
    // field's decoding does not affect the others.
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.author, std::optional<std::string>("A. Author"));
    EXPECT_FALSE(info.subject);
  }
}

}  // namespace
}  // namespace papyrel::pdf

namespace papyrel::pdf {
namespace {

TEST(EngineRule, PicksThePageByCountsAndScores) {
  struct Case {
    const char* name;
    TextStats native;
    float native_score;
    TextStats plain;
    float plain_score;
    bool plain_wins;
  };
  // Pairs of cases bracket the thresholds: 130 characters against 100 win for the plain page but
  // 110 do not, and a score lead of 0.05 wins where 0.03 does not. More CJK holds the native page
  // at a gap of 0.02 but not at 0.1. The last case uses the largest 64-bit counts, where a product
  // that wrapped could reverse the comparison.
  const std::vector<Case> cases = {
      {"native empty", {0, 0, 0}, 0.0f, {10, 0, 0}, 0.2f, true},
      {"native clearly shorter", {100, 0, 0}, 1.0f, {130, 0, 0}, 0.5f, true},
      {"native slightly shorter", {100, 0, 0}, 1.0f, {110, 0, 0}, 1.0f, false},
      {"native more garbled", {100, 0, 5}, 1.0f, {100, 0, 1}, 1.0f, true},
      {"equal counts, plain much better", {100, 0, 0}, 0.5f, {100, 0, 0}, 0.55f, true},
      {"equal counts, plain slightly better", {100, 0, 0}, 0.5f, {100, 0, 0}, 0.53f, false},
      {"native holds clearly more CJK", {100, 40, 0}, 0.9f, {200, 0, 0}, 0.92f, false},
      {"native CJK beaten by score", {100, 40, 0}, 0.5f, {200, 0, 0}, 0.6f, true},
      {"plain empty", {100, 0, 0}, 0.2f, {0, 0, 0}, 0.0f, false},
      {"saturating products", {UINT64_MAX, 0, UINT64_MAX}, 1.0f, {UINT64_MAX, 0, 0}, 1.0f, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prefer_plain_page(c.native, c.native_score, c.plain, c.plain_score), c.plain_wins) << c.name;
}

// Three native pages meet five plain ones. Equal text on page one stays native, and so does page
// three against a lone "x"; pages four and five exist only in the plain list and are appended from
// there.
TEST(EngineRule, MergeKeepsTheLongerPageList) {
  std::vector<StructuredPage> native;
  for (std::uint32_t p = 1; p <= 3; ++p) {
    StructuredPage page = page_from_plain_text(p, "native text of a page that is long enough to score well here", TextSourceType::native);
    native.push_back(std::move(page));
  }
  const std::vector<std::string> plain = {"native text of a page that is long enough to score well here", "", "x", "fourth page", "fifth page"};
  const auto merged = merge_engine_pages(std::move(native), plain);
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0].source_type, TextSourceType::native);
  EXPECT_EQ(merged[2].source_type, TextSourceType::native);
  EXPECT_EQ(merged[3].source_type, TextSourceType::pdfExtract);
  // Page numbers start at 1, so the entry at index 3 must call itself page 4.
  EXPECT_EQ(merged[3].page, 4u);
  EXPECT_EQ(merged[4].text, "fifth page");
}

}  // namespace
}  // namespace papyrel::pdf
