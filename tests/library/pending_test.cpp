/*
 * Checks which PDFs in a library's folder count as pending import, given the stored documents and
 * the logs of failed and duplicate imports. Tests place PDFs under root_, fix their times, add
 * rows or log entries for "lib", then compare the counts, paths and order that
 * compute_library_pending returns. Path matching, change detection and the stored import state are
 * also tested on their own. Files on disk, rows in store_ and the JSON logs must agree, so a PDF
 * needs its final bytes and time before its identity is stored or logged.
 */
#include "library/pending.h"

#include <gtest/gtest.h>

#include "library/folder_match.h"
#include "library/import_state.h"
#include "library/pdf_identity.h"
#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
using testing::OneLibraryFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

class Pending : public OneLibraryFixture {
 protected:
  // A PDF in the folder with a fixed time, stored as a document with its identity.
  fs::path indexed_pdf(const std::string& rel, std::int64_t seconds = 1600000000) {
    // The bytes include rel, so PDFs of different names differ in content, and a test can make an
    // exact copy by repeating the text, as copy.pdf does for orig.pdf.
    auto pdf = write_pdf(root_ / rel, "%PDF-1.4 " + rel);
    // Must come before the identity is computed: the row stores that time, and a later change
    // makes the document look modified.
    set_mtime(pdf, seconds);
    auto id = compute_pdf_identity(pdf);
    add_document(store_, "doc-" + rel, rel, rel, 1, id->file_fingerprint, id->file_size, id->file_mtime_ms);
    return pdf;
  }
};

TEST_F(Pending, WithoutFolderEverythingIsZeroAndNoLogIsWritten) {
  make_library("nofolder");
  auto pending = compute_library_pending("nofolder");
  ASSERT_TRUE(pending);
  // Comparing the whole dump pins field names, their order and the null path at once, since
  // ordered_json keeps insertion order.
  EXPECT_EQ(nlohmann::ordered_json(pending_stats_of(*pending)).dump(),
            R"({"pending_count":0,"folder_pdf_count":0,"has_folder":false,"folder_path":null,"pending_sample_names":[]})");
  EXPECT_FALSE(fs::exists(data_dir("nofolder")));

  // A folder that is configured but missing from disk also gives has_folder false, yet its path is
  // still reported, unlike the null above.
  fs::remove_all(root_);
  pending = compute_library_pending("lib");
  EXPECT_FALSE(pending->has_folder);
  EXPECT_EQ(pending->folder_path, root_.string());
}

// The computation only reads: no log is created (a read answers on a full disk too).
TEST_F(Pending, EmptyFolderWritesNoLog) {
  auto pending = compute_library_pending("lib");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(pending->has_folder);
  EXPECT_EQ(pending->pending_count, 0u);
  EXPECT_FALSE(fs::exists(data_dir("lib") / "failed_import_pdfs.json"));
  EXPECT_FALSE(fs::exists(data_dir("lib") / "duplicate_import_pdfs.json"));
}

TEST_F(Pending, NewAndChangedPdfsArePendingInByteOrder) {
  indexed_pdf("same.pdf");
  auto changed = indexed_pdf("changed.pdf");
  // Only the time moves, by 500 seconds; the bytes stay the same. That alone has to make an
  // indexed PDF pending again.
  set_mtime(changed, 1600000500);
  auto fresh = write_pdf(root_ / "B-new.pdf");
  set_mtime(fresh, 1700000000);
  write_pdf(root_ / "sub" / "a-new.pdf");
  set_mtime(root_ / "sub" / "a-new.pdf", 1500000000);

  auto pending = compute_library_pending("lib");
  ASSERT_TRUE(pending) << pending.error();
  // Byte order of the full paths: 'B' (0x42) comes before 'c' (0x63), which comes before the 's'
  // of "sub".
  EXPECT_EQ(pending->pending_paths,
            (std::vector<std::string>{fresh.string(), changed.string(), (root_ / "sub" / "a-new.pdf").string()}));
  // Sample names drop the folder but keep the order of the paths, so "a-new.pdf" stays last.
  EXPECT_EQ(pending->pending_sample_names, (std::vector<std::string>{"B-new.pdf", "changed.pdf", "a-new.pdf"}));
  // The folder count includes the unchanged same.pdf, so it is 4 while 3 are pending.
  EXPECT_EQ(pending->folder_pdf_count, 4u);
  EXPECT_EQ(pending->pending_count, 3u);
}

TEST_F(Pending, IndexedPathsMatchByTextAndByIdentity) {
  write_pdf(root_ / "Paper.pdf");
  add_document(store_, "d1", "Paper.pdf");
  // Stored through a hard link of another name.
  auto linked = root_ / "hard.pdf";
  auto original = write_pdf(tmp_.path() / "elsewhere" / "orig.pdf");
  // Both names lead to one file, so the row for a path outside the folder must cover hard.pdf
  // inside it. Comparing path text alone would report it as pending.
  fs::create_hard_link(original, linked);
  add_document(store_, "d2", original.string());
  auto pending = compute_library_pending("lib");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->pending_count, 0u) << pending->pending_paths.size();

  // The other letter case, and a backslash in place of a folder, are other files: pending.
  auto upper = write_pdf(root_ / "PAPER.PDF");
  // On Linux a backslash is an ordinary character in a name, so this is one file directly in
  // root_, distinct from a.pdf in the folder sub.
  auto backslash = write_pdf(root_ / "sub\\a.pdf");
  write_pdf(root_ / "sub" / "a.pdf");
  add_document(store_, "d3", "sub/a.pdf");
  pending = compute_library_pending("lib");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->pending_paths, (std::vector<std::string>{upper.string(), backslash.string()}));
}

TEST_F(Pending, FailedAndDuplicateLogsSuppressWhileUnchanged) {
  auto failed = write_pdf(root_ / "broken.pdf");
  // Fixed before the failure is recorded, so that the later move by one second is a sure
  // difference from the logged state.
  set_mtime(failed, 1600000000);
  ASSERT_TRUE(record_failed_import_pdfs("lib", failed.string(), "bad", root_.string()));
  auto original = indexed_pdf("orig.pdf");
  auto copy = write_pdf(root_ / "copy.pdf", "%PDF-1.4 orig.pdf");
  auto copy_id = compute_pdf_identity(copy);
  ASSERT_TRUE(record_duplicate_import_pdfs("lib", copy.string(), original.string(), copy_id->file_fingerprint,
                                           root_.string()));
  // A failed entry without a size is never current.
  write_pdf(root_ / "nosize.pdf");
  auto log = *read_failed_import_log(data_dir("lib") / "failed_import_pdfs.json");
  log.entries.push_back({"nosize.pdf", "nosize.pdf", "e", 1, std::nullopt, std::nullopt});
  ASSERT_TRUE(write_failed_import_log(data_dir("lib") / "failed_import_pdfs.json", log));

  const std::string failed_text = read_text(data_dir("lib") / "failed_import_pdfs.json");
  const std::string duplicate_text = read_text(data_dir("lib") / "duplicate_import_pdfs.json");
  auto pending = compute_library_pending("lib");
  ASSERT_TRUE(pending);
  // The other three are each covered: broken.pdf by the failed log, copy.pdf by the duplicate log
  // and orig.pdf by its row.
  EXPECT_EQ(pending->pending_paths, (std::vector<std::string>{(root_ / "nosize.pdf").string()}));

  // Touching the failed PDF makes it pending; removing the original makes the duplicate pending.
  // The logs are only read: the entries stay until an import writes the logs.
  set_mtime(failed, 1600000001);
  exec(store_, "DELETE FROM document_metadata");
  pending = compute_library_pending("lib");
  // With the rows deleted, orig.pdf is no longer indexed either, so the four are broken.pdf,
  // orig.pdf, copy.pdf and nosize.pdf.
  EXPECT_EQ(pending->pending_count, 4u);
  EXPECT_EQ(read_text(data_dir("lib") / "failed_import_pdfs.json"), failed_text);
  EXPECT_EQ(read_text(data_dir("lib") / "duplicate_import_pdfs.json"), duplicate_text);
}

// The throttle remembers earlier calls, so the order of the first three checks matters: repeating
// the same counts is silent, and a changed count logs again.
TEST(PendingHelpers, ThrottleAndNewestFirst) {
  EXPECT_TRUE(should_log_library_pending("t-lib", 1, 2));
  EXPECT_FALSE(should_log_library_pending("t-lib", 1, 2));
  EXPECT_TRUE(should_log_library_pending("t-lib", 2, 2));
  EXPECT_EQ(debug_quoted_list({"a\"b", "c\\d\n"}), "[\"a\\\"b\", \"c\\\\d\\n\"]");
  // Neither path exists, so there are no file times to sort by; the repeated "/no/a" is still
  // listed once.
  EXPECT_EQ(pending_newest_first({"/no/a", "/no/b", "/no/a"}), (std::vector<std::string>{"/no/a", "/no/b"}));
}

TEST_F(Pending, FolderMatchStagesAndChangeDetection) {
  auto stats_pdf = indexed_pdf("x.pdf");
  auto stats = load_document_file_stats(store_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_FALSE(indexed_pdf_changed(stats_pdf.string(), *stats));
  // Rewriting changes both the length and the time, while stats still holds the row as it was
  // loaded.
  write_text(stats_pdf, "%PDF-1.4 grown bigger");
  EXPECT_TRUE(indexed_pdf_changed(stats_pdf.string(), *stats));
  // A stored size of -1 gives no proof of a change, so the rewritten file now counts as unchanged.
  // The stats are loaded again because the earlier copy does not see this update.
  exec(store_, "UPDATE document_metadata SET file_size = -1");
  EXPECT_FALSE(indexed_pdf_changed(stats_pdf.string(), *load_document_file_stats(store_)));

  // Same file name directly in the folder, stored under another spelling of that folder.
  const std::vector<std::string> indexed = {(root_ / "." / "y.pdf").string()};
  // The keys are built while y.pdf does not exist yet, from a spelling with an extra "." in the
  // path.
  const auto keys = indexed_path_key_set(indexed);
  auto y = write_pdf(root_ / "y.pdf");
  auto nested = write_pdf(root_ / "sub" / "y.pdf");
  EXPECT_TRUE(matches_indexed_pdf(y.string(), root_, std::nullopt, indexed, keys, {}));
  // Sharing a file name is not enough: sub/y.pdf is a different file, and matching it would hide a
  // new PDF from import.
  EXPECT_FALSE(matches_indexed_pdf(nested.string(), root_, std::nullopt, indexed, keys, {}));
}

// Takes over the Pending fixture for indexed_pdf and the "lib" library.
class ImportState : public Pending {};

TEST_F(ImportState, FlagAndPrefixReadExactValues) {
  EXPECT_FALSE(*is_library_folder_import_in_progress("lib"));
  // Only the exact text "1" sets the flag; "01" would pass a numeric reading and "1\n" a trimmed
  // one.
  for (std::string value : {"true", "01", "1\n"}) {
    ASSERT_TRUE(store::set_library_kv(store_, store::kFolderImportInProgressKey, value));
    EXPECT_FALSE(*is_library_folder_import_in_progress("lib")) << value;
  }
  ASSERT_TRUE(store::set_library_kv(store_, store::kFolderImportInProgressKey, "1"));
  EXPECT_TRUE(*is_library_folder_import_in_progress("lib"));
  // An unknown library reads as not importing rather than as an error.
  EXPECT_FALSE(*is_library_folder_import_in_progress("nolib"));

  EXPECT_EQ(*get_library_import_document_id_prefix("lib"), std::nullopt);
  ASSERT_TRUE(store::set_library_kv(store_, store::kImportDocumentIdPrefixKey, ""));
  EXPECT_EQ(*get_library_import_document_id_prefix("lib"), std::nullopt);
  // Surrounding spaces come back untouched, so the prefix is not trimmed.
  ASSERT_TRUE(store::set_library_kv(store_, store::kImportDocumentIdPrefixKey, " ab "));
  EXPECT_EQ(*get_library_import_document_id_prefix("lib"), " ab ");
}

TEST_F(ImportState, FailedListLeavesOutStaleEntries) {
  make_library("nofolder");
  EXPECT_TRUE(get_library_failed_import_pdfs("nofolder")->empty());
  EXPECT_FALSE(fs::exists(data_dir("nofolder") / "failed_import_pdfs.json"));

  indexed_pdf("a.pdf");  // gives the library a document so the folder counts
  auto keep = write_pdf(root_ / "keep.pdf");
  auto touched = write_pdf(root_ / "touched.pdf");
  auto deleted = write_pdf(root_ / "deleted.pdf");
  for (const auto& p : {keep, touched, deleted}) ASSERT_TRUE(record_failed_import_pdfs("lib", p.string(), "e", root_.string()));
  // Of the three recorded failures, this one no longer matches its logged size and the next one
  // loses its file, so only keep.pdf is listed.
  write_text(touched, "%PDF-1.4 different length");
  fs::remove(deleted);
  auto listed = get_library_failed_import_pdfs("lib");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // The failure was recorded with an absolute path, but the entry holds it relative to the library
  // folder.
  EXPECT_EQ((*listed)[0].path, "keep.pdf");
  // A listing only reads; the next record drops the entry whose file is gone.
  EXPECT_EQ(read_failed_import_log(data_dir("lib") / "failed_import_pdfs.json")->entries.size(), 3u);
}

}  // namespace
}  // namespace papyrel::library
