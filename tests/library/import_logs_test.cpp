/*
 * Checks the two per-library JSON logs of PDFs that failed to import or were skipped as
 * duplicates. The tests record entries through the library functions, then read the log back,
 * parsed or as raw text, to check stored paths, updates in place, clearing and errors. Entries are
 * keyed by file, with paths stored relative to the library root when one is given. The last test
 * writes to both logs from many threads at once.
 */
#include "library/import_logs.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
using testing::OneLibraryFixture;
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ImportLogs : public OneLibraryFixture {
 protected:
  fs::path failed_file() const { return data_dir("lib") / "failed_import_pdfs.json"; }
  fs::path duplicate_file() const { return data_dir("lib") / "duplicate_import_pdfs.json"; }
  // The record functions take the root as an optional; std::nullopt there leaves the stored path
  // absolute.
  std::optional<std::string> root() const { return root_.string(); }
};

TEST_F(ImportLogs, EmptyLogBytes) {
  ASSERT_TRUE(write_failed_import_log(failed_file(), {}));
  // Pins the exact bytes of an empty log: two-space indentation and no newline at the end.
  EXPECT_EQ(read_text(failed_file()), "{\n  \"entries\": []\n}");
}

TEST_F(ImportLogs, RecordsFailureInStoredFormAndUpdatesInPlace) {
  auto pdf = write_pdf(root_ / "sub" / "a.pdf");
  // Set before recording, because the entry takes the time from the file: 1700000000 seconds
  // become 1700000000000 milliseconds in file_mtime_ms.
  set_mtime(pdf, 1700000000);
  ASSERT_TRUE(record_failed_import_pdfs("lib", pdf.string(), "first", root()));
  auto other = write_pdf(root_ / "b.pdf");
  ASSERT_TRUE(record_failed_import_pdfs("lib", other.string(), "x", root()));
  // The same PDF a second time replaces the error in its own entry, so there are still two entries
  // and a.pdf stays ahead of b.pdf.
  ASSERT_TRUE(record_failed_import_pdfs("lib", pdf.string(), "second", root()));

  auto log = read_failed_import_log(failed_file());
  ASSERT_TRUE(log);
  ASSERT_EQ(log->entries.size(), 2u);
  const auto& e = log->entries[0];
  EXPECT_EQ(e.path, "sub/a.pdf");
  EXPECT_EQ(e.basename, "a.pdf");
  EXPECT_EQ(e.last_error, "second");
  EXPECT_EQ(e.file_size, 15u);
  EXPECT_EQ(e.file_mtime_ms, 1700000000000u);
  EXPECT_EQ(log->entries[1].path, "b.pdf");
}

TEST_F(ImportLogs, AbsoluteEntryIsFoundAgainAndBecomesRelative) {
  auto pdf = write_pdf(root_ / "a.pdf");
  // Without a root the entry keeps the absolute path. The next call has a root and must recognise
  // the same file in the other form, or the log would hold it twice.
  ASSERT_TRUE(record_failed_import_pdfs("lib", pdf.string(), "no root", std::nullopt));
  EXPECT_EQ(read_failed_import_log(failed_file())->entries[0].path, pdf.string());
  ASSERT_TRUE(record_failed_import_pdfs("lib", pdf.string(), "with root", root()));
  auto log = read_failed_import_log(failed_file());
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].path, "a.pdf");
}

TEST_F(ImportLogs, ErrorIsCutAt800CharactersNeverInsideOne) {
  auto pdf = write_pdf(root_ / "a.pdf");
  std::string error;
  // Each é takes two bytes in UTF-8, so 900 of them are 1800 bytes. Cutting at 800 characters
  // leaves 1600 bytes, where a cut at 800 bytes would leave only 400 characters.
  for (int i = 0; i < 900; ++i) error += "é";
  ASSERT_TRUE(record_failed_import_pdfs("lib", pdf.string(), error, root()));
  auto stored = read_failed_import_log(failed_file())->entries[0].last_error;
  EXPECT_EQ(stored.size(), 1600u);
  EXPECT_EQ(stored, error.substr(0, 1600));
}

TEST_F(ImportLogs, UnexaminableFileIsRecordedWithNulls) {
  // The file was never created. A failure is still recorded, with null for the size and time that
  // could not be read.
  ASSERT_TRUE(record_failed_import_pdfs("lib", (root_ / "gone.pdf").string(), "e", root()));
  const std::string text = read_text(failed_file());
  EXPECT_NE(text.find("\"file_size\": null"), std::string::npos);
  EXPECT_NE(text.find("\"file_mtime_ms\": null"), std::string::npos);
  // The next record drops the entry whose file does not exist.
  auto pdf = write_pdf(root_ / "a.pdf");
  ASSERT_TRUE(record_failed_import_pdfs("lib", pdf.string(), "e", root()));
  EXPECT_EQ(read_failed_import_log(failed_file())->entries.size(), 1u);
}

// A log that does not parse is an error for readers and writers alike, and stays as it is: read as
// empty, the next record would replace it and the listing would say nothing failed.
TEST_F(ImportLogs, DamagedLogs) {
  write_text(failed_file(), "{\"entries\": [");
  auto failed = read_failed_import_log(failed_file());
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix, so the parser's own words after it may vary.
  EXPECT_EQ(failed.error().rfind("Parse failed_import_pdfs: ", 0), 0u);
  auto pdf_failed = write_pdf(root_ / "f.pdf");
  EXPECT_FALSE(record_failed_import_pdfs("lib", pdf_failed.string(), "e", root()));
  EXPECT_EQ(read_text(failed_file()), "{\"entries\": [");

  // This is valid JSON of the wrong shape, entries being a number and not an array, and it counts
  // as a parse error just like the truncated text above.
  write_text(duplicate_file(), "{\"entries\": 3}");
  auto pdf = write_pdf(root_ / "a.pdf");
  auto recorded = record_duplicate_import_pdfs("lib", pdf.string(), pdf.string(), "f", root());
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().rfind("Parse duplicate_import_pdfs: ", 0), 0u);
  EXPECT_EQ(read_text(duplicate_file()), "{\"entries\": 3}");
  // Clearing has to read the log first, so it fails on a damaged one too.
  EXPECT_FALSE(clear_duplicate_import_pdfs("lib", {pdf.string()}));
}

TEST_F(ImportLogs, DuplicateNeedsAnExistingFile) {
  // Unlike a failure, a duplicate whose file cannot be examined is refused, and no log file is
  // created for it.
  auto missing = record_duplicate_import_pdfs("lib", (root_ / "no.pdf").string(), "x", "f", root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Read duplicate PDF metadata: " + (root_ / "no.pdf").string());
  EXPECT_FALSE(fs::exists(duplicate_file()));

  auto copy = write_pdf(root_ / "copy.pdf");
  auto original = write_pdf(root_ / "orig.pdf");
  ASSERT_TRUE(record_duplicate_import_pdfs("lib", copy.string(), original.string(), "abc", root()));
  // Recording the same copy again keeps one entry and takes the newer fingerprint, "def" in place
  // of "abc". Both the copy's path and the path it is represented by are stored relative to the
  // root.
  ASSERT_TRUE(record_duplicate_import_pdfs("lib", copy.string(), original.string(), "def", root()));
  auto log = read_duplicate_import_log(duplicate_file());
  ASSERT_TRUE(log);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].path, "copy.pdf");
  EXPECT_EQ(log->entries[0].represented_by, "orig.pdf");
  EXPECT_EQ(log->entries[0].file_fingerprint, "def");
}

TEST_F(ImportLogs, ClearRules) {
  // With no paths to clear the call succeeds even for a name that is not a valid library name.
  EXPECT_TRUE(clear_failed_import_pdfs("bad/name", {}));
  // Clearing when there is no log succeeds and must not create one.
  EXPECT_TRUE(clear_failed_import_pdfs("lib", {"x"}));
  EXPECT_FALSE(fs::exists(failed_file()));

  auto a = write_pdf(root_ / "a.pdf");
  auto b = write_pdf(root_ / "b.pdf");
  ASSERT_TRUE(record_failed_import_pdfs("lib", a.string(), "e", root()));
  ASSERT_TRUE(record_failed_import_pdfs("lib", b.string(), "e", root()));
  // An absolute path clears the entry stored in relative form while the file exists.
  ASSERT_TRUE(clear_failed_import_pdfs("lib", {a.string()}));
  ASSERT_EQ(read_failed_import_log(failed_file())->entries.size(), 1u);
  // A path already in stored form matches as well. Removing the last entry leaves a log with an
  // empty list, not a deleted file.
  ASSERT_TRUE(clear_failed_import_pdfs("lib", {"b.pdf"}));
  EXPECT_EQ(read_text(failed_file()), "{\n  \"entries\": []\n}");
}

TEST_F(ImportLogs, ConcurrentRecordsLoseNoEntry) {
  std::vector<fs::path> pdfs;
  // All files are written before any thread starts, since a duplicate record needs its file to
  // exist.
  for (int i = 0; i < 16; ++i) pdfs.push_back(write_pdf(root_ / ("p" + std::to_string(i) + ".pdf")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing its own copy; the vector is
    // shared by reference and no longer changes.
    threads.emplace_back([&, i] {
      // Odd indexes go to the failed log and even ones to the duplicate log, so 16 threads make 8
      // entries in each.
      if (i % 2)
        EXPECT_TRUE(record_failed_import_pdfs("lib", pdfs[i].string(), "e", root()));
      else
        EXPECT_TRUE(record_duplicate_import_pdfs("lib", pdfs[i].string(), pdfs[0].string(), "f", root()));
    });
  }
  // The logs are read only after every thread has ended. If two writers had read the same old log,
  // one would have overwritten the other's entry and a count would fall below 8.
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_failed_import_log(failed_file())->entries.size(), 8u);
  EXPECT_EQ(read_duplicate_import_log(duplicate_file())->entries.size(), 8u);
}

}  // namespace
}  // namespace papyrel::library
