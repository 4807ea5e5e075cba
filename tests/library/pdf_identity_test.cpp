/*
 * Checks how PDF files are identified, found on disk and matched with stored rows. The first tests
 * take a file's identity, its SHA-256, size and modification time, either directly or through the
 * async call that also refuses incomplete files. The folder scan and the comparison of two paths
 * follow. StoreLookups then passes such identities to the store, to find a file's own row or
 * another file with the same bytes. Modification times are set by hand where a result depends on
 * them, since a file just written counts as fresh.
 */
#include "library/pdf_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/library_fixture.h"
#include "utils/encoding.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
using testing::OneLibraryFixture;
using testing::write_text;
namespace fs = std::filesystem;

class PdfIdentityTest : public LibraryFixture {};

TEST_F(PdfIdentityTest, IdentityIsSha256OfTheBytesWithSizeAndTime) {
  auto pdf = write_pdf(tmp_.path() / "a.pdf", "%PDF-1.7 body");
  set_mtime(pdf, 1600000000);
  auto id = compute_pdf_identity(pdf);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->file_fingerprint, utils::sha256_hex("%PDF-1.7 body"));
  EXPECT_EQ(id->file_size, 13u);
  // The time is set in seconds and recorded in milliseconds: 1600000000 becomes 1600000000000.
  EXPECT_EQ(id->file_mtime_ms, 1600000000000u);

  // The direct call does not judge the content: a file of no bytes still gets an identity, while
  // the async call in the next test refuses one.
  auto empty = write_pdf(tmp_.path() / "empty.pdf", "");
  EXPECT_EQ(compute_pdf_identity(empty)->file_fingerprint,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_pdf_identity(tmp_.path()).error(), "PDF path is not a file: " + tmp_.path().string());
}

// A file too short for a PDF's header may still be being written while it changed in the last two
// seconds (not ready: it stays pending); one that has stayed so longer fails for good, with why.
TEST_F(PdfIdentityTest, AsyncIdentityRefusesWhatIsNoCompletePdf) {
  struct Case {
    std::string bytes;
    bool fresh;  // modified just now
    std::string error;
    bool not_ready;
  };
  // The same short bytes appear both old and fresh, so only the age separates a lasting failure
  // from not_ready. The last two rows are long enough but fail on the header, which must match in
  // letter case and start at the first byte: a byte order mark before it is refused.
  for (const auto& c : std::vector<Case>{{"", false, "PDF file is empty (0 bytes)", false},
                                         {"%PD", false, "PDF is incomplete: 3 byte(s), too few for a PDF", false},
                                         {"", true, "PDF is incomplete: failed to fill whole buffer", true},
                                         {"%PD", true, "PDF is incomplete: failed to fill whole buffer", true},
                                         {"%pdf-1.4", false, "File does not start with %PDF-", false},
                                         {"\xEF\xBB\xBF%PDF-1.4", false, "File does not start with %PDF-", false}}) {
    auto file = write_pdf(tmp_.path() / "x.pdf", c.bytes);
    // Every round rewrites the same x.pdf, which makes it fresh again, so the old cases must have
    // their time set back each time.
    if (!c.fresh) set_mtime(file, 1600000000);
    auto id = compute_pdf_identity_async(file);
    ASSERT_FALSE(id) << c.bytes;
    EXPECT_EQ(id.error(), c.error);
    EXPECT_EQ(id.error().code == ErrorCode::not_ready, c.not_ready) << c.error;
  }

  // A path longer than the system allows is refused before the file system is asked.
  const std::string long_path = (tmp_.path() / std::string(5000, 'd') / "x.pdf").string();
  auto id = compute_pdf_identity_async(long_path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), fmt::format("PDF path of {} bytes is longer than the system allows (4095 at most): {}",
                                    long_path.size(), long_path));
  // Waiting cannot shorten a path, so this must not be answered as not_ready, which would keep the
  // file pending.
  EXPECT_NE(id.error().code, ErrorCode::not_ready);
}

TEST_F(PdfIdentityTest, AsyncIdentityWaitsForACopyInProgress) {
  auto fresh = write_pdf(tmp_.path() / "fresh.pdf", "%PDF-1.4 done");
  // A recent change alone does not refuse a file: its header is there and it stays the same
  // between the two looks.
  EXPECT_TRUE(compute_pdf_identity_async(fresh));

  auto future = write_pdf(tmp_.path() / "future.pdf", "%PDF-1.4");
  // A time ahead of the clock must not be taken for a copy that is still going on.
  set_mtime(future, 4102444800);  // 2100
  EXPECT_TRUE(compute_pdf_identity_async(future));

  // The copy goes on between the two looks at the file.
  auto growing = write_pdf(tmp_.path() / "growing.pdf", "%PDF-1.4");
  int waits = 0;
  // The hook runs between the two looks and grows the file from 8 to 23 bytes, so the test needs
  // no second process and no exact timing.
  set_copy_wait_for_tests([&] {
    ++waits;
    write_text(growing, "%PDF-1.4 and more bytes");
  });
  auto id = compute_pdf_identity_async(growing);
  // Cleared before any check, because the hook holds references to this test's locals and a failed
  // ASSERT would return with it still set.
  set_copy_wait_for_tests({});
  // One wait is enough to decide: a file that grew is refused at once and not watched any longer.
  EXPECT_EQ(waits, 1);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "PDF file is still being copied");
}

TEST_F(PdfIdentityTest, ScanListsPdfsDepthFirstAndSkipsLinks) {
  const fs::path root = tmp_.path() / "lib";
  // The extension matches in any letter case. "d.pdfx" has another extension, and ".pdf" is a bare
  // name with no extension at all, so three of these five are listed.
  for (auto name : {"a.PDF", "b.pdf", "c.Pdf", "d.pdfx", ".pdf"}) write_pdf(root / name);
  // A folder named like a PDF is entered, not listed; hidden folders are entered too.
  write_pdf(root / "x.pdf" / "inner.pdf");
  write_pdf(root / ".hidden" / "h.pdf");
  // Following this link would lead the scan back into the root, and following the next one would
  // list b.pdf twice.
  fs::create_directory_symlink(root, root / "loop");
  fs::create_symlink(root / "b.pdf", root / "link.pdf");
  auto found = scan_pdf_files(root);
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> names;
  for (const auto& p : *found) names.push_back(fs::path(p).lexically_relative(root).string());
  // Must be an ASSERT: the slices below take three names from the front and would run past the end
  // of a shorter list.
  ASSERT_EQ(names.size(), 5u);
  // The top folder's files come first, in enumeration order.
  std::vector<std::string> top(names.begin(), names.begin() + 3);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"a.PDF", "b.pdf", "c.Pdf"}));
  std::vector<std::string> deeper(names.begin() + 3, names.end());
  std::sort(deeper.begin(), deeper.end());
  EXPECT_EQ(deeper, (std::vector<std::string>{".hidden/h.pdf", "x.pdf/inner.pdf"}));

  // A missing top folder is an error, whereas an unreadable subfolder, in the next test, is only
  // passed over.
  auto missing = scan_pdf_files(tmp_.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error reading library folder: No such file or directory");
}

TEST_F(PdfIdentityTest, ScanSkipsUnreadableSubfolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  const fs::path root = tmp_.path() / "lib";
  write_pdf(root / "ok.pdf");
  write_pdf(root / "locked" / "hidden.pdf");
  fs::permissions(root / "locked", fs::perms::none);
  auto found = scan_pdf_files(root);
  // Restored before the checks, so that a failed ASSERT cannot leave behind a folder that nobody
  // can empty.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(PdfIdentityTest, SameFileTest) {
  auto pdf = write_pdf(tmp_.path() / "Dir" / "A.pdf");
  fs::create_symlink(pdf, tmp_.path() / "alias.pdf");
  // Links are followed here, unlike in the scan.
  EXPECT_TRUE(paths_refer_to_same_file(pdf.string(), (tmp_.path() / "alias.pdf").string()));
  // One side does not exist: the texts decide, trailing separators aside; letter case and
  // backslashes count (Linux names).
  EXPECT_TRUE(paths_refer_to_same_file("/no/such/X.pdf/", "/no/such/X.pdf"));
  EXPECT_FALSE(paths_refer_to_same_file("/no/such/X.pdf", "/no/such/x.pdf"));
  EXPECT_FALSE(paths_refer_to_same_file("/no/such\\X.pdf", "/no/such/X.pdf"));
  // dir/a.pdf has not been written yet, so the texts are compared, and they differ in letter case.
  EXPECT_FALSE(paths_refer_to_same_file(pdf.string(), (tmp_.path() / "dir" / "a.pdf").string()));
  // Both exist: the canonical paths decide.
  auto other = write_pdf(tmp_.path() / "dir" / "a.pdf");
  EXPECT_FALSE(paths_refer_to_same_file(pdf.string(), other.string()));
}

class StoreLookups : public OneLibraryFixture {};

TEST_F(StoreLookups, OwnRowIsBackfilledRefreshedOrChanged) {
  auto pdf = write_pdf(root_ / "a.pdf", "%PDF-1.4 one");
  set_mtime(pdf, 1600000000);
  add_document(store_, "doc-1", "a.pdf", "A");
  auto id = compute_pdf_identity(pdf);

  // The row was added without a fingerprint, so there is nothing to contradict the file, and the
  // first look answers Unchanged.
  auto first = refresh_file_identities(store_, pdf.string(), *id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, IndexedFileMatch::Kind::Unchanged);
  EXPECT_EQ(first->document_id, "doc-1");
  EXPECT_EQ(refresh_file_identities(store_, pdf.string(), *id)->kind, IndexedFileMatch::Kind::Unchanged);

  // Same bytes, 100 seconds later: the match stays Unchanged, but the row takes over the new time,
  // which the query below reads back.
  set_mtime(pdf, 1600000100);  // touched only
  auto touched = compute_pdf_identity(pdf);
  EXPECT_EQ(refresh_file_identities(store_, pdf.string(), *touched)->kind, IndexedFileMatch::Kind::Unchanged);
  auto db = store::open_db(store_);
  auto stmt = db->prepare("SELECT file_mtime_ms FROM document_metadata");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 1600000100000);

  write_text(pdf, "%PDF-1.4 changed content");
  auto changed = compute_pdf_identity(pdf);
  EXPECT_EQ(refresh_file_identities(store_, pdf.string(), *changed)->kind, IndexedFileMatch::Kind::Changed);
  // The row is looked up by path: the same identity under a path that no row holds is NotIndexed.
  EXPECT_EQ(refresh_file_identities(store_, (root_ / "other.pdf").string(), *changed)->kind,
            IndexedFileMatch::Kind::NotIndexed);
}

TEST_F(StoreLookups, DuplicateLookupPrefersTheShorterPath) {
  auto original = write_pdf(root_ / "paper.pdf", "%PDF-1.4 same");
  auto copy = write_pdf(root_ / "paper (1).pdf", "%PDF-1.4 same");
  auto id = compute_pdf_identity(original);
  add_document(store_, "doc-1", "paper.pdf", "P", 1, id->file_fingerprint, id->file_size, id->file_mtime_ms);

  auto dup = find_duplicate_by_fingerprint(store_, copy.string(), id->file_fingerprint);
  ASSERT_TRUE(dup) << dup.error();
  ASSERT_TRUE(*dup);
  // The row holds the relative "paper.pdf", while the answer is the full path.
  EXPECT_EQ(**dup, original.string());
  // A file is not a duplicate of its own row.
  EXPECT_FALSE(*find_duplicate_by_fingerprint(store_, original.string(), id->file_fingerprint));

  // Now only the longer name is indexed. Asking for "paper.pdf" finds no duplicate although the
  // bytes are equal, so the shorter name is not taken for a copy of "paper (1).pdf".
  exec(store_, "DELETE FROM document_metadata");
  add_document(store_, "doc-2", "paper (1).pdf", "P", 1, id->file_fingerprint, id->file_size, id->file_mtime_ms);
  EXPECT_FALSE(*find_duplicate_by_fingerprint(store_, original.string(), id->file_fingerprint));
}

TEST_F(StoreLookups, DuplicateStateComparesRecordedSizeAndTime) {
  auto original = write_pdf(root_ / "paper.pdf", "%PDF-1.4 same");
  auto id = compute_pdf_identity(original);
  add_document(store_, "doc-1", "paper.pdf", "P", 1, id->file_fingerprint, id->file_size, id->file_mtime_ms);
  // The test never writes copy.pdf: the verdict comes from the fingerprint, the row and the
  // indexed file, not from the candidate's own content.
  const std::string candidate = (root_ / "copy.pdf").string();
  EXPECT_TRUE(*duplicate_state_for_fingerprint(store_, candidate, id->file_fingerprint));
  EXPECT_FALSE(*duplicate_state_for_fingerprint(store_, original.string(), id->file_fingerprint));

  // The fingerprint still matches, but without a recorded size the row no longer proves a
  // duplicate.
  exec(store_, "UPDATE document_metadata SET file_size = NULL");
  EXPECT_FALSE(*duplicate_state_for_fingerprint(store_, candidate, id->file_fingerprint));
}

}  // namespace
}  // namespace papyrel::library
