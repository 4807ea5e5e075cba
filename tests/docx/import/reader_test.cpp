// The package itself: what is not a Word file, size caps at their exact limits, encrypted entries,
// document type declarations, ZIP bombs, crafted nesting, the Strict namespace, and the core
// properties. Every hostile file gives a clear error or a warning, within bounded memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "docx/import/archive.h"
#include "docx/import/read.h"
#include "docx/import/docx_fixture.h"
#include "support/deflate.h"
#include "support/temp_dir.h"

namespace papyrel::docx {

using namespace papyrel::testing;
namespace {

using docx::docx_read_document;
using docx::read_docx_core_properties;

// Builds Word packages in a temporary directory, imports them, and compares the outcome with an
// expected error, block summary or warning. Packages come from write_docx, which takes body XML,
// from write_zip, which takes whole parts, or from write_raw_zip, whose entries can declare a size
// or checksum that disagrees with their data. Imports normally run inside the test process through
// import; the ZIP bomb test also launches the real program, so that peak memory can be measured
// from outside. The core property test needs no package and passes XML text straight to its
// reader.
const std::string kSimpleBody = para("Hello");

// Passes no document id and an empty third argument, the place where the picture test passes its
// asset saver. Tests that need stored pictures therefore call docx_read_document themselves.
Result<DocxImportResult> import(const std::filesystem::path& path) {
  return docx_read_document(path.string(), std::nullopt, {});
}

// The document text goes in verbatim, so callers can pass malformed XML, foreign namespaces or
// invalid bytes.
std::vector<ZipPart> minimal_parts(std::string document) {
  return {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", std::move(document)}};
}

// Runs `papyrel invoke read_docx_from_path` on `docx` in a fresh process and answers its exit code,
// its error text and its peak resident memory.
struct Measured {
  // Stays -1 when the program did not exit normally, for example when a signal killed it, so a
  // crash can't be mistaken for a clean refusal with code 1.
  int exit_code = -1;
  std::string error;
  // Taken from ru_maxrss, which Linux reports in KiB; limits are therefore written as MiB times
  // 1024.
  long peak_kib = 0;
};
// Paths and arguments are built before the fork, leaving the child nothing to do but redirect its
// output and exec. Error text goes to a file in dir that is truncated on every call, so a second
// measurement replaces the text of the first. Calls sharing a dir must not overlap.
Measured invoke_measured(const std::filesystem::path& dir, const std::filesystem::path& docx) {
  const auto err_file = dir / "invoke.err";
  const std::string app_data = (dir / "app").string();
  // Dumping through the JSON library escapes quotes and backslashes in the path, which plain
  // concatenation would not.
  const std::string args = nlohmann::json{{"path", docx.string()}}.dump();
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    dup2(err, 2);
    dup2(null, 1);
    execl(PAPYREL_BINARY, "papyrel", "--app-data", app_data.c_str(), "invoke", "read_docx_from_path", args.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or be flushed a second time; 127 then shows up as an
    // unexpected exit code.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 hands back the resource usage of this one child, where getrusage would combine all
  // children waited for so far. It also guarantees that the error file is complete before it is
  // read.
  wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(err_file), usage.ru_maxrss};
}

class DocxPackage : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(DocxPackage, RefusesWhatIsNotAWordPackage) {
  write_text(tmp_ / "plain.docx", "just some text, not a ZIP archive");
  write_zip(tmp_ / "no_document.docx", {{"[Content_Types].xml", "<Types/>"}, {"word/styles.xml", "<x/>"}});
  // The main document is readable here; one encrypted entry elsewhere is enough to have the whole
  // package refused.
  write_zip(tmp_ / "encrypted.docx",
            {{"word/document.xml", word_document(kSimpleBody)}, {"word/secret.bin", "hidden", true}});
  write_zip(tmp_ / "no_body.docx", minimal_parts(R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>)"));
  // The prefix is the usual w but is bound to another URI, so the body must be matched by
  // namespace and not by spelling.
  write_zip(tmp_ / "foreign_body.docx",
            minimal_parts(R"(<w:document xmlns:w="urn:not-word"><w:body><w:p/></w:body></w:document>)"));
  write_zip(tmp_ / "malformed.docx", minimal_parts("<w:document><w:body>"));
  // E9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, and the "<" that follows
  // can't continue it.
  write_zip(tmp_ / "latin1.docx", minimal_parts(word_document(para("caf\xE9"))));
  const std::string entity_body = word_document("<w:p><w:r><w:t>&lol2;</w:t></w:r></w:p>");
  // An XML declaration may stand only at the very start and the document type must precede the
  // root element. Whatever word_document puts before "<w:document" is therefore cut off and
  // replaced by this prologue.
  write_zip(tmp_ / "doctype.docx",
            minimal_parts(R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]>)" +
                          entity_body.substr(entity_body.find("<w:document"))));
  write_docx(tmp_ / "empty.docx", {.body = "<w:p/><w:sectPr/>"});

  // missing.docx is deliberately never written, which produces the system's "No such file" text.
  const std::pair<const char*, const char*> exact[] = {
      {"missing.docx", "Failed to open file: No such file or directory"},
      {"no_document.docx", "missing word/document.xml"},
      {"encrypted.docx", "zip entry: No password provided"},
      {"no_body.docx", "document.xml has no w:body"},
      {"foreign_body.docx", "document.xml has no w:body"},
      {"doctype.docx", "Invalid document.xml: document type declaration is not allowed"},
      {"empty.docx", "No readable content found in the Word document."},
  };
  for (const auto& [file, message] : exact) EXPECT_EQ(import(tmp_ / file).error(), message) << file;
  // Only the start is compared for these, because the rest of the message carries details such as
  // the byte position.
  const std::pair<const char*, const char*> prefixed[] = {
      {"plain.docx", "Not a valid DOCX zip: "},
      {"malformed.docx", "Invalid document.xml: "},
      {"latin1.docx", "word/document.xml not valid UTF-8: invalid UTF-8 sequence at byte "},
  };
  for (const auto& [file, prefix] : prefixed) {
    auto result = import(tmp_ / file);
    ASSERT_FALSE(result) << file;
    EXPECT_EQ(result.error().substr(0, std::string(prefix).size()), prefix) << file << ": " << result.error();
  }
}

TEST_F(DocxPackage, ArchiveSizeCapIsExact) {
  const std::string document = word_document(kSimpleBody);
  // 104857600 is 100 MiB: a total exactly at the cap is accepted and one byte more is refused.
  for (const std::uint64_t total : {std::uint64_t{104857600}, std::uint64_t{104857601}}) {
    // The padding entry declares the rest of the total while holding one byte.
    RawZipEntry pad = raw_entry("word/media/pad.bin", "x");
    // Both entries together declare exactly total, since the document's own bytes are subtracted.
    // This reaches the limit without writing 100 MiB to disk.
    pad.declared_size = total - document.size();
    write_raw_zip(tmp_ / "sized.docx", {raw_entry("word/document.xml", document), pad});
    auto result = import(tmp_ / "sized.docx");
    if (total == 104857600) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(summarize(result->blocks), std::vector<std::string>{"p: Hello"});
    } else {
      EXPECT_EQ(result.error(), "DOCX archive is too large");
    }
  }
}

TEST_F(DocxPackage, DocumentPartCapIsExact) {
  const std::string shell = word_document(kSimpleBody);
  std::string document = shell.substr(0, shell.find("</w:body>")) + "<!--";
  // Fills the part with comment text up to exactly 40 MiB (41943040 bytes), leaving room for the
  // closing tail added next. A comment adds no content, so the import must still give just the one
  // paragraph.
  document.append(41943040 - document.size() - std::string_view("--></w:body></w:document>").size(), 'c');
  document += "--></w:body></w:document>";
  ASSERT_EQ(document.size(), 41943040u);
  write_zip(tmp_ / "cap.docx", minimal_parts(document));
  auto result = import(tmp_ / "cap.docx");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(summarize(result->blocks), std::vector<std::string>{"p: Hello"});

  RawZipEntry over = raw_entry("word/document.xml", shell);
  // One byte over the cap by declaration alone; the data is still the short document, so the
  // refusal rests on the declared size.
  over.declared_size = 41943041;
  write_raw_zip(tmp_ / "over.docx", {over});
  EXPECT_EQ(import(tmp_ / "over.docx").error(), "word/document.xml too large");
}

// The heading style is the probe: the paragraph comes out as h1 when styles.xml was understood and
// as p when it was dropped. Either way the import must succeed without warnings, as these parts
// are optional.
TEST_F(DocxPackage, DamagedOptionalPartsCountAsEmpty) {
  const std::string body = para("Head", R"(<w:pStyle w:val="K1"/>)");
  const std::string styles = word_styles({{"K1", "heading 1"}});
  RawZipEntry oversized = raw_entry("word/styles.xml", styles);
  // One byte more than 10 MiB (10485760), the cap on the styles part.
  oversized.declared_size = 10485761;
  struct Case {
    const char* what;
    std::vector<RawZipEntry> parts;
    const char* heading;
  } cases[] = {
      {"good styles", {raw_entry("word/styles.xml", styles)}, "h1: Head"},
      {"malformed styles", {raw_entry("word/styles.xml", "<w:styles><w:style")}, "p: Head"},
      {"styles with a document type", {raw_entry("word/styles.xml", "<!DOCTYPE s>" + styles)}, "p: Head"},
      {"oversized styles", {oversized}, "p: Head"},
      {"styles not UTF-8", {raw_entry("word/styles.xml", styles + "\xFF")}, "p: Head"},
      {"malformed numbering and notes",
       {raw_entry("word/styles.xml", styles), raw_entry("word/numbering.xml", "<"),
        raw_entry("word/footnotes.xml", "<w:footnotes"), raw_entry("docProps/core.xml", "\xFE\xFF")},
       "h1: Head"},
  };
  for (auto& c : cases) {
    // The document is appended to the case's own parts, which is why the loop takes a mutable
    // reference.
    c.parts.push_back(raw_entry("word/document.xml", word_document(body)));
    write_raw_zip(tmp_ / "optional.docx", c.parts);
    auto result = import(tmp_ / "optional.docx");
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(summarize(result->blocks), std::vector<std::string>{c.heading}) << c.what;
    EXPECT_TRUE(result->warnings.empty()) << c.what;
  }
}

TEST_F(DocxPackage, ZipBombsStayWithinTheCaps) {
  // 1 GiB of zeros declared as 1000 bytes: reading stops at the part's cap.
  const std::string zeros = deflate_zeros(1ull << 30, 1, DeflateFormat::raw);
  write_raw_zip(tmp_ / "document_bomb.docx", {RawZipEntry{"word/document.xml", zeros, true, 1000, 0}});
  write_raw_zip(tmp_ / "styles_bomb.docx", {raw_entry("word/document.xml", word_document(kSimpleBody)),
                                            RawZipEntry{"word/styles.xml", zeros, true, 1000, 0}});
  // An honest bomb is refused by the declared total before any part is read.
  write_raw_zip(tmp_ / "honest_bomb.docx", {raw_entry("word/document.xml", word_document(kSimpleBody)),
                                            RawZipEntry{"word/media/zeros.bin", zeros, true, 1ull << 30, 0}});

  auto document_bomb = import(tmp_ / "document_bomb.docx");
  ASSERT_FALSE(document_bomb);
  // Two errors are accepted: the failure may surface while parsing the XML or while reading the
  // entry.
  EXPECT_TRUE(document_bomb.error().rfind("Invalid document.xml: ", 0) == 0 ||
              document_bomb.error().rfind("read word/document.xml: ", 0) == 0)
      << document_bomb.error();
  // The same data in an optional part must not fail the import: the styles count as empty and the
  // document is still read.
  auto styles_bomb = import(tmp_ / "styles_bomb.docx");
  ASSERT_TRUE(styles_bomb) << styles_bomb.error();
  EXPECT_EQ(summarize(styles_bomb->blocks), std::vector<std::string>{"p: Hello"});
  EXPECT_EQ(import(tmp_ / "honest_bomb.docx").error(), "DOCX archive is too large");

  // Through the real program: a 40 MiB cap on the document part, 10 MiB on styles.
  const Measured doc = invoke_measured(tmp_.path(), tmp_ / "document_bomb.docx");
  // A refused import ends the program with code 1; the styles bomb below ends with 0 because its
  // document still imports.
  EXPECT_EQ(doc.exit_code, 1) << doc.error;
  // The limits leave room for the program itself and working copies, yet lie far below the 1 GiB
  // that full inflation would need.
  EXPECT_LT(doc.peak_kib, 200 * 1024) << doc.error;
  const Measured styles = invoke_measured(tmp_.path(), tmp_ / "styles_bomb.docx");
  EXPECT_EQ(styles.exit_code, 0) << styles.error;
  EXPECT_LT(styles.peak_kib, 120 * 1024);
  std::cout << "peak memory: document bomb " << doc.peak_kib / 1024 << " MiB, styles bomb " << styles.peak_kib / 1024
            << " MiB (" << document_bomb.error() << ")\n";
}

// Picture entries that declare 100 bytes but inflate to 30 MB each (1.2 GB in all), and one whose
// checksum does not match its data: each read stops at the declared size, every such entry is
// skipped with the read warning, and only the honest picture is stored.
TEST_F(DocxPackage, LyingEntriesAreSkippedWithAWarning) {
  constexpr int kLiars = 40;
  const std::string zeros = deflate_zeros(30u << 20, 1, DeflateFormat::raw);
  std::vector<std::tuple<std::string, std::string, std::string>> rels;
  std::string body = para("Pictures");
  std::vector<RawZipEntry> entries;
  // Besides returning the entry name, this adds a relationship and a drawing paragraph. For n = 1
  // it links rId1 to media/image1.png and returns word/media/image1.png, because relationship
  // targets are relative to word/. Call it for every picture before body and rels are turned into
  // entries, or the late ones go unreferenced.
  auto picture = [&](int n) {
    const std::string id = fmt::format("rId{}", n);
    rels.emplace_back(id, "image", fmt::format("media/image{}.png", n));
    body += fmt::format(
        R"(<w:p><w:r><w:drawing><wp:inline><wp:docPr id="{0}" name="P{0}"/><a:graphic><a:graphicData>)"
        R"(<pic:pic><pic:blipFill><a:blip r:embed="{1}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>)"
        R"(</wp:inline></w:drawing></w:r></w:p>)",
        n, id);
    return fmt::format("word/media/image{}.png", n);
  };
  // The liars declare only 40 × 100 = 4000 bytes in total, so the archive-wide cap does not refuse
  // the file and the per-entry check is what gets exercised.
  for (int n = 1; n <= kLiars; ++n) entries.push_back(RawZipEntry{picture(n), zeros, true, 100, 0});
  RawZipEntry bad_crc = raw_entry(picture(kLiars + 1), "PNG bytes with a wrong checksum");
  // XOR with a nonzero value always changes the checksum, so it can't match by chance.
  bad_crc.crc ^= 0x5a5a5a5a;
  entries.push_back(bad_crc);
  entries.push_back(raw_entry(picture(kLiars + 2), "honest PNG bytes"));
  entries.push_back(raw_entry("word/document.xml", word_document(body)));
  entries.push_back(raw_entry("word/_rels/document.xml.rels", word_relationships(rels)));
  write_raw_zip(tmp_ / "liar.docx", entries);
  // Guards the premise: the file is small on disk although its pictures would inflate to 40 × 30
  // MiB = 1200 MiB.
  ASSERT_LT(std::filesystem::file_size(tmp_ / "liar.docx"), 10u << 20);

  MemoryAssets assets;
  auto result = docx_read_document((tmp_ / "liar.docx").string(), std::string("doc"), assets.saver());
  ASSERT_TRUE(result) << result.error();
  // There are 41 bad pictures but exactly one warning, so failures are merged instead of reported
  // one by one.
  EXPECT_EQ(std::count(result->warnings.begin(), result->warnings.end(),
                       "Skipped one or more Word images that could not be read from the DOCX archive."),
            1)
      << ::testing::PrintToString(result->warnings);
  std::size_t written = 0;
  for (const auto& [name, bytes] : assets.stored) written += bytes.size();
  ASSERT_EQ(assets.stored.size(), 1u);
  EXPECT_EQ(assets.stored[0].second, "honest PNG bytes");
  EXPECT_LT(written, 100u << 20);

  // Each liar on its own, read directly: the error names the entry.
  auto archive = docx::DocxArchive::open((tmp_ / "liar.docx").string());
  ASSERT_TRUE(archive) << archive.error();
  // The limit passed is 25 MiB, well above the declared 100 bytes, so the error must come from the
  // declared size and not from the caller's cap.
  EXPECT_EQ(archive->read_bytes("word/media/image1.png", 26214400).error(),
            "read word/media/image1.png: data runs past its declared size");
  auto crc = archive->read_bytes(fmt::format("word/media/image{}.png", kLiars + 1), 26214400);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().rfind(fmt::format("read word/media/image{}.png: ", kLiars + 1), 0), 0u) << crc.error();
}

TEST_F(DocxPackage, CraftedNestingIsCutWithAWarning) {
  const std::string warning = "Content nested more than 256 levels deep was imported as plain text.";
  // Wraps inner in depth copies of open and close. Reserving the full size first avoids repeated
  // reallocation: 50000 insertions take 50000 × 15 + 14 = 750014 bytes.
  auto nest = [](const std::string& open, const std::string& close, const std::string& inner, int depth) {
    std::string out;
    out.reserve((open.size() + close.size()) * depth + inner.size());
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> blocks;
  } cases[] = {
      {"content controls", nest("<w:sdt><w:sdtContent>", "</w:sdtContent></w:sdt>", para("deep"), 50000) + para("after"),
       {"p: deep", "p: after"}},
      {"hyperlinks", "<w:p>" + nest("<w:hyperlink>", "</w:hyperlink>", "<w:r><w:t>link</w:t></w:r>", 50000) + "</w:p>",
       {"p: link"}},
      {"insertions in a run", "<w:p><w:r>" + nest("<w:ins>", "</w:ins>", "<w:t>ins</w:t>", 50000) + "</w:r></w:p>",
       {"p: ins"}},
      {"tables in cells",
       nest("<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", para("cell"), 3000),
       {"table0: cell"}},
      {"equation", "<w:p><m:oMath>" + nest("<m:e>", "</m:e>", "<m:r><m:t>z</m:t></m:r>", 50000) + "</m:oMath></w:p>",
       {"p: $$z$$"}},
  };
  for (auto& c : cases) {
    write_docx(tmp_ / "deep.docx", {.body = c.body});
    auto result = import(tmp_ / "deep.docx");
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(summarize(result->blocks), c.blocks) << c.what;
    EXPECT_NE(std::find(result->warnings.begin(), result->warnings.end(), warning), result->warnings.end()) << c.what;
  }
}

TEST_F(DocxPackage, StrictNamespaceReadsLikeTransitional) {
  const std::string body = para("Title", R"(<w:pStyle w:val="Title"/>)") + para("Intro") +
                           "<w:p><m:oMathPara><m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t>"
                           "</m:r></m:den></m:f></m:oMath></m:oMathPara></w:p>" +
                           para("item", R"(<w:numPr><w:numId w:val="1"/></w:numPr>)") +
                           "<w:tbl><w:tr><w:tc>" + para("cell") + "</w:tc></w:tr></w:tbl>";
  // Index 0 holds the Transitional result and index 1 the Strict one, both from the same body.
  std::vector<std::string> seen[2];
  for (int strict = 0; strict < 2; ++strict) {
    write_docx(tmp_ / "ns.docx", {.body = body, .strict = strict == 1});
    auto result = import(tmp_ / "ns.docx");
    ASSERT_TRUE(result) << result.error();
    seen[strict] = summarize(result->blocks);
  }
  // The first result is pinned to literal values; comparing the two runs alone would also pass if
  // both lost the same content.
  EXPECT_EQ(seen[0], (std::vector<std::string>{"p(Title): Title", "p: Intro", "p: $$\\frac{1}{2}$$", "ul: item", "table0: cell"}));
  EXPECT_EQ(seen[1], seen[0]);
}

// A body holding only section properties would be refused as having no readable content, as in the
// first test. The note counts as content and is placed under a heading of its own.
TEST_F(DocxPackage, EmptyBodyWithANoteSucceeds) {
  const std::string footnotes =
      R"(<w:footnotes xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:footnote w:id="1"><w:p><w:r><w:t>only note</w:t></w:r></w:p></w:footnote></w:footnotes>)";
  write_docx(tmp_ / "note.docx", {.body = "<w:sectPr/>", .footnotes = footnotes});
  auto result = import(tmp_ / "note.docx");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(summarize(result->blocks), (std::vector<std::string>{"h1: Footnotes", "p: [1] |only note"}));
}

TEST_F(DocxPackage, CharacterReferencesToSurrogatesAreRepaired) {
  // D800 and DFFF are surrogate halves, which are not valid characters. Encoded like ordinary code
  // points they take three bytes (ED A0 80 for D800), and the expected text has one U+FFFD per
  // byte. The valid reference 3B1 must pass unchanged, and the anchor covers the same repair in an
  // attribute.
  write_docx(tmp_ / "refs.docx", {.body = R"(<w:p><w:r><w:t>a&#xD800;b&#x3B1;</w:t></w:r></w:p>)"
                                          R"(<w:p><w:hyperlink w:anchor="x&#xDFFF;"><w:r><w:t>c</w:t></w:r></w:hyperlink></w:p>)"});
  auto result = import(tmp_ / "refs.docx");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(summarize(result->blocks), (std::vector<std::string>{"p: a\uFFFD\uFFFD\uFFFDb\u03B1", "p: [c](#x\uFFFD\uFFFD\uFFFD)"}));
  // By default the JSON library throws when dumping a string that is not valid UTF-8, so this
  // would catch any unrepaired bytes left in the result.
  EXPECT_NO_THROW(nlohmann::ordered_json(*result).dump());
}

TEST(DocxCoreProperties, ReadsTitleCreatorAndDate) {
  // Binds x to an unrelated namespace, so cases can offer elements with the right local name but
  // the wrong URI.
  auto core = [](const std::string& inner) {
    return R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
           R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
           R"(xmlns:x="urn:x">)" +
           inner + "</cp:coreProperties>";
  };
  using Opt = std::optional<std::string>;
  struct Case {
    const char* what;
    std::string xml;
    Opt title, creator, date;
  } cases[] = {
      {"created before modified",
       core("<dc:title> Paper </dc:title><dc:creator>Ann</dc:creator><dcterms:created>2024-05-17T08:30:00Z</dcterms:created>"
            "<dcterms:modified>2025-01-01T00:00:00Z</dcterms:modified>"),
       "Paper", "Ann", "2024-05-17"},
      {"short date taken whole", core("<dcterms:modified>2024</dcterms:modified>"), {}, {}, "2024"},
      {"blank title skipped", core("<dc:title>  </dc:title><dc:title>Second</dc:title>"), "Second", {}, {}},
      {"title in another namespace as fallback", core("<dc:title> </dc:title><x:title>Other</x:title><x:creator>Bo</x:creator>"),
       "Other", "Bo", {}},
      {"element holding elements counts as empty", core("<dc:title><b>x</b></dc:title>"), {}, {}, {}},
      {"not XML", "not xml", {}, {}, {}},
      {"empty", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto props = read_docx_core_properties(c.xml);
    EXPECT_EQ(props.title, c.title) << c.what;
    EXPECT_EQ(props.creator, c.creator) << c.what;
    EXPECT_EQ(props.date, c.date) << c.what;
  }
}

}  // namespace
}  // namespace papyrel::docx
