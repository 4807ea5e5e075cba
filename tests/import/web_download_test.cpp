// Downloads into a library's web_downloads folder, the folder commands and the cancel registry,
// against the scripted server reached through the test seam.
#include "downloads/web_download.h"

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "import/library/web_downloads_dir.h"
#include "library/library_info.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "downloads/pdf_fetch_fixture.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "utils/files.h"
#include "utils/json_decode.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakePdfServer;
using testing::FakeReply;

// The size given here is the size of the stored file, which the concurrency test relies on to tell
// two batches apart. The default has to yield the same bytes as minimal_pdf_body() called without
// an argument, because stored files are compared with that.
FakeReply pdf_reply(std::size_t bytes = 200) {
  FakeReply r;
  r.body = testing::minimal_pdf_body(bytes);
  return r;
}

// The parameters are in a different order from the record's fields: urls comes second in the
// record but last here, so that most calls can leave it out.
downloads::DownloadPdfItem item(std::string url, std::optional<std::string> suggested = std::nullopt,
                     std::optional<std::string> openalex_id = std::nullopt, std::vector<std::string> urls = {}) {
  return {std::move(url), std::move(urls), std::move(suggested), std::move(openalex_id)};
}

std::string root_of(const std::string& library) {
  auto info = library::compute_library_info(library);
  return info && info->folder_path ? *info->folder_path : "<none>";
}

// ---- folder ----------------------------------------------------------------------------------

class WebDownloadsDir : public testing::LibraryFixture {};

// The name is passed with spaces around it to show that it is trimmed before the lookup. The call
// creates the folder and also stores the data folder as the library's folder, so it changes the
// library as well as answering a path.
TEST_F(WebDownloadsDir, LibraryWithoutFolderGetsItsDataFolder) {
  make_library("lab");
  auto first = resolve_web_downloads_dir(" lab ");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, data_dir("lab") / "web_downloads");
  EXPECT_TRUE(fs::is_directory(*first));
  // The stored folder is the canonical form, while the path answered above is spelled as
  // data_dir() gives it. The two can differ where the temporary directory is reached through a
  // symlink, hence the different expectations for the two calls.
  EXPECT_EQ(root_of("lab"), fs::canonical(data_dir("lab")).string());
  // The second call takes the ordinary way through the stored folder and finds the same place.
  auto second = ensure_library_web_download_dir("lab");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(fs::path(*second), fs::canonical(data_dir("lab")) / "web_downloads");
}

// Each library here already has a folder, and the cases differ only in that folder's last
// component. An ordinary folder gets a web_downloads subfolder and its stored path is left as it
// was; a folder named web_downloads is used directly.
TEST_F(WebDownloadsDir, FolderCases) {
  const fs::path papers = tmp_.path() / "papers";
  const fs::path named = tmp_.path() / "inbox" / "web_downloads";
  fs::create_directories(papers);
  fs::create_directories(named);
  make_library("plain", papers);
  make_library("named", named);

  auto plain = resolve_web_downloads_dir("plain");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, papers / "web_downloads");
  EXPECT_TRUE(fs::is_directory(*plain));
  EXPECT_EQ(root_of("plain"), papers.string());

  // A library folder that is itself named web_downloads stays the download folder, and the
  // library's folder moves up to its parent; a PDF the library holds keeps its file, its stored
  // path re-based to the parent.
  const fs::path named_store = store_of("named");
  write_pdf(named / "held.pdf");
  // The stored path is relative to the library's folder, here "held.pdf". Once that folder moves
  // up one level, the same file can only be found as "web_downloads/held.pdf", which the query
  // below checks.
  add_document(named_store, "n-0", std::string("held.pdf"));
  auto same = resolve_web_downloads_dir("named");
  ASSERT_TRUE(same.has_value()) << same.error();
  // The answer keeps the spelling the library was made with, but the new stored folder is the
  // canonical parent.
  EXPECT_EQ(*same, named);
  EXPECT_EQ(root_of("named"), fs::canonical(named.parent_path()).string());
  // Without the special case a second web_downloads would be created inside the first.
  EXPECT_FALSE(fs::exists(named / "web_downloads"));
  {
    // The block limits the lifetime of the connection and its statement, so both are gone before
    // the next command works on the same library.
    auto db = store::open_db(named_store);
    ASSERT_TRUE(db) << db.error();
    auto stmt = db->prepare("SELECT file_path FROM document_metadata WHERE document_id = 'n-0'");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_text(0), "web_downloads/held.pdf");
  }
  // The next call takes the ordinary way through the moved folder and answers the same place.
  auto again = ensure_library_web_download_dir("named");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(fs::path(*again), fs::canonical(named.parent_path()) / "web_downloads");
  EXPECT_EQ(root_of("named"), fs::canonical(named.parent_path()).string());

  // Only a last component of exactly "web_downloads" counts.
  const fs::path capitals = tmp_.path() / "other" / "Web_Downloads";
  // With capitals the folder counts as an ordinary one: it gets its own web_downloads subfolder
  // and stays the library's folder.
  fs::create_directories(capitals);
  make_library("capitals", capitals);
  auto inside = resolve_web_downloads_dir("capitals");
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(*inside, capitals / "web_downloads");
  EXPECT_EQ(root_of("capitals"), capitals.string());

  // A name of blanks only is trimmed to nothing and reported as empty; a name with a slash is
  // refused because it could not serve as a single path component.
  EXPECT_EQ(resolve_web_downloads_dir(" \t ").error(), "Library name cannot be empty");
  EXPECT_EQ(resolve_web_downloads_dir("a/b").error(), "Invalid library name for path: a/b");
  // None of the calls above, the refused names included, has left a libraries folder under app().
  EXPECT_FALSE(fs::exists(app() / "libraries"));
}

// Deletion is limited to files that really lie inside web_downloads and end in lower-case ".pdf".
// The files set up here each break one of these conditions, apart from a, b and c, which may go.
TEST_F(WebDownloadsDir, DeleteRemovesOnlyDownloadedPdfs) {
  const fs::path papers = tmp_.path() / "papers";
  const fs::path dl = papers / "web_downloads";
  fs::create_directories(dl);
  make_library("lab", papers);
  const fs::path a = write_pdf(dl / "a.pdf");
  const fs::path b = write_pdf(dl / "b.pdf");
  const fs::path c = write_pdf(dl / "c.pdf");
  const fs::path outside = write_pdf(papers / "mine.pdf");
  // This folder's path begins with the same text as the download folder's, so a check that
  // compared plain string prefixes would wrongly accept it.
  const fs::path beside = write_pdf(tmp_.path() / "papers" / "web_downloads_old" / "old.pdf");
  const fs::path text = dl / "notes.txt";
  testing::write_text(text, "notes");
  const fs::path capitals = write_pdf(dl / "CAPS.PDF");
  // The link lies inside the folder and has the right ending, but its target is the user's own PDF
  // outside. Only a check on the resolved path catches it.
  fs::create_symlink(outside, dl / "link.pdf");

  // An empty list succeeds with a count of zero.
  EXPECT_EQ(delete_web_paper_download_files("lab", {}).value(), 0u);
  // Gone paths are skipped; ".." that leads back inside is fine.
  EXPECT_EQ(delete_web_paper_download_files("lab", {(dl / "gone.pdf").string(), (dl / ".." / "web_downloads" / "a.pdf").string()})
                .value(),
            1u);
  EXPECT_FALSE(fs::exists(a));

  // The message ends with the resolved path, not the one passed in. So "web_downloads/../mine.pdf"
  // and link.pdf are both reported as mine.pdf in the library's folder.
  const std::string refusal = "Refusing to delete a file outside web_downloads: ";
  struct Case {
    fs::path path;
    std::string shown;
  };
  const std::vector<Case> refused = {
      {dl / ".." / "mine.pdf", outside.string()},
      {beside, beside.string()},
      {text, text.string()},
      {capitals, capitals.string()},
      {dl / "link.pdf", outside.string()},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path.string());
    // Each path gets a call of its own, since the first refusal ends a command and would hide the
    // cases after it.
    EXPECT_EQ(delete_web_paper_download_files("lab", {r.path.string()}).error(), refusal + r.shown);
  }
  EXPECT_TRUE(fs::exists(outside) && fs::exists(beside) && fs::exists(text) && fs::exists(capitals));

  // The first refusal ends the command; what was deleted before stays deleted.
  EXPECT_EQ(delete_web_paper_download_files("lab", {b.string(), outside.string(), c.string()}).error(),
            refusal + outside.string());
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
}

// ---- downloads -------------------------------------------------------------------------------

class WebDownload : public testing::LibraryFixture {
 protected:
  // The base set-up has to run first, because tmp_ and make_library belong to it. dl_ is only
  // computed here: the download command creates the folder, and a test that needs it earlier
  // creates it itself.
  void SetUp() override {
    LibraryFixture::SetUp();
    papers_ = tmp_.path() / "papers";
    fs::create_directories(papers_);
    make_library("lab", papers_);
    dl_ = papers_ / "web_downloads";
  }
  // A cancelled id stays set in the registry until it is cleared. Clearing it here keeps a test
  // that stops early from cancelling the next one that uses "t1".
  void TearDown() override {
    downloads::clear_web_paper_download_task("t1");
    LibraryFixture::TearDown();
  }
  // Failure is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the caller then gets an empty response. The seam leads the downloads to server_ instead
  // of the network.
  downloads::DownloadPdfsResponse run(std::vector<downloads::DownloadPdfItem> items,
                                      std::optional<std::string> task = std::nullopt) {
    auto r = download_pdfs_to_library("lab", std::move(items), std::move(task), downloads::seam_for(server_));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : downloads::DownloadPdfsResponse{};
  }
  std::string url(const std::string& path) const { return downloads::url_on(server_, path); }
  std::string stored(const std::string& name) const { return (dl_ / name).string(); }

  // A new fixture object is built for each test, so the routes and request_count() start afresh
  // and the tests can compare exact counts.
  FakePdfServer server_;
  fs::path papers_;
  fs::path dl_;
};

// The name comes from the suggested filename if it isn't blank, then from the last segment of the
// OpenAlex id, then from the item's position counted from one. All items fetch the same PDF, so
// only the naming differs.
TEST_F(WebDownload, FileNamesAreSanitisedAndUnique) {
  server_.route("/p.pdf", pdf_reply());
  fs::create_directories(dl_);
  // This file was there before the batch, so it shows that names on disk count as taken, not just
  // those given out within the batch.
  testing::write_bytes(dl_ / "taken.pdf", "the user's own file");
  const std::string long_name(200, 'n');
  std::vector<downloads::DownloadPdfItem> items = {
      item(url("/p.pdf"), "Deep learning: a review.pdf"),
      item(url("/p.pdf"), std::nullopt, "https://openalex.org/W123"),
      item(url("/p.pdf"), "   ", std::nullopt),
      item(url("/p.pdf"), "notes.PDF"),
      item(url("/p.pdf"), long_name),
      item(url("/p.pdf"), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"),  // three CJK letters
      item(url("/p.pdf"), std::nullopt, "https://openalex.org/"),
      item(url("/p.pdf"), std::nullopt, ""),
      item(url("/p.pdf"), "taken.pdf"),
      item(url("/p.pdf"), "Deep learning: a review.pdf"),
  };
  auto response = run(items);
  EXPECT_EQ(response.download_dir, dl_.string());
  // Each unsuitable character becomes one underscore, so ": " gives two, and three CJK letters
  // give three although they take nine bytes. The 200 letters are cut to 120 before ".pdf" is
  // added, while "notes.PDF" already has its ending. An id without a last segment leaves just
  // ".pdf"; the next empty name clashes with it and becomes ".pdf_2.pdf".
  const std::vector<std::string> names = {"Deep_learning__a_review.pdf", "W123.pdf", "web_paper_3.pdf", "notes.PDF",
                                          long_name.substr(0, 120) + ".pdf", "___.pdf", ".pdf", ".pdf_2.pdf",
                                          "taken_2.pdf", "Deep_learning__a_review_2.pdf"};
  // This has to be an ASSERT, because the loop indexes both lists by the same counter.
  ASSERT_EQ(response.items.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(response.items[i].path, stored(names[i]));
    EXPECT_EQ(response.items[i].error, std::nullopt);
    EXPECT_EQ(utils::read_file(dl_ / names[i]).value(), testing::minimal_pdf_body());
  }
  EXPECT_EQ(utils::read_file(dl_ / "taken.pdf").value(), "the user's own file");
}

// A failing item doesn't end the batch: its error is recorded at its own position and the
// following items still run. The command itself succeeds even though three of the five items fail.
TEST_F(WebDownload, FailuresAreRecordedPerItemAndLeaveNoFile) {
  server_.route("/p.pdf", pdf_reply());
  FakeReply html;
  html.content_type = "text/html";
  html.body = "<html>" + std::string(300, 'x') + "</html>";
  server_.route("/landing", html);
  const std::string padded = "  " + url("/p.pdf") + " ";
  // In order: no usable link at all, a page that isn't a PDF, a good PDF asking for the failed
  // item's name, a link with blanks around it plus other spellings of itself, and a loopback
  // address.
  auto response = run({
      item("  ", "a.pdf", std::nullopt, {"", " "}),
      item(url("/landing"), "same.pdf"),
      item(url("/p.pdf"), "same.pdf"),
      item(padded, std::nullopt, std::nullopt,
           {downloads::url_on(server_, "/P.PDF", "OA-PAPERS.TEST"), " " + url("/p.pdf")}),
      item("http://127.0.0.1:" + std::to_string(server_.port()) + "/p.pdf", "local.pdf"),
  });
  ASSERT_EQ(response.items.size(), 5u);
  EXPECT_EQ(response.items[0].error, "Empty URL");
  EXPECT_EQ(response.items[1].error, "All 1 OA URL failed; last error: URL returned HTML, not a PDF");
  EXPECT_EQ(response.items[1].path, std::nullopt);
  EXPECT_EQ(response.items[2].path, stored("same.pdf"));  // the failed item left its name free
  EXPECT_EQ(response.items[3].url, padded);                // echoed as received
  // The number is the item's position in the batch, not a count of successes, so the fourth item
  // is web_paper_4 although two before it failed.
  EXPECT_EQ(response.items[3].path, stored("web_paper_4.pdf"));
  EXPECT_EQ(response.items[4].error, "All 1 OA URL failed; last error: Local or private PDF addresses are not allowed");

  ordered_json j = response;
  // The ordered JSON type keeps the field order, so the exact text can be compared. A failed item
  // carries an explicit null for its path.
  EXPECT_EQ(j["items"][0].dump(), R"({"url":"  ","path":null,"error":"Empty URL"})");
  // Comparing the whole folder also proves that the failed items left no reserved or partial file
  // behind.
  EXPECT_EQ(downloads::folder_names(dl_), (std::vector<std::string>{"same.pdf", "web_paper_4.pdf"}));
  // /landing, then /p.pdf twice: the padded item's other spellings of its link were not tried.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(WebDownload, ConcurrentBatchesNeverShareAName) {
  // Both batches choose their names while the other's downloads are still in flight; each name is
  // reserved before its transfer, so no batch replaces a file the other stored.
  FakeReply a = pdf_reply(200), b = pdf_reply(300);
  // At 50 bytes every 15 ms the 200-byte body takes about 60 ms and the 300-byte one about 90 ms,
  // long enough for the two batches to overlap.
  a.drip_interval = b.drip_interval = std::chrono::milliseconds(15);
  a.drip_bytes = b.drip_bytes = 50;
  server_.route("/a.pdf", a);
  server_.route("/b.pdf", b);
  // The path is captured by value because the argument is a temporary string that is destroyed
  // before the thread has to be finished with it.
  auto batch = [&](const std::string& path) {
    return std::async(std::launch::async, [this, path] {
      std::vector<downloads::DownloadPdfItem> items(4, item(url(path), "same.pdf"));
      return run(items);
    });
  };
  auto first = batch("/a.pdf");
  auto second = batch("/b.pdf");
  std::map<std::string, std::size_t> sizes;
  for (auto* f : {&first, &second}) {
    for (const auto& r : f->get().items) {
      ASSERT_TRUE(r.path.has_value()) << r.error.value_or("");
      // emplace reports false when the path is already in the map, which would mean that two items
      // were answered with the same file.
      EXPECT_TRUE(sizes.emplace(*r.path, fs::file_size(*r.path)).second) << *r.path << " answered twice";
    }
  }
  // Two batches of four give eight files, with no placeholder left over.
  EXPECT_EQ(downloads::folder_names(dl_).size(), 8u);
  std::size_t small = 0, large = 0;
  // The size tells which batch wrote the bytes. If one batch had overwritten a file of the other,
  // the split would no longer be four and four.
  for (const auto& [path, size] : sizes) (size == 200 ? small : large) += 1;
  EXPECT_EQ(small, 4u);
  EXPECT_EQ(large, 4u);
}

TEST_F(WebDownload, CancelRegistryAndACancelledTaskId) {
  server_.route("/p.pdf", pdf_reply());
  // Cancelled before the batch starts: nothing is requested, every item is recorded.
  EXPECT_TRUE(downloads::cancel_web_paper_download_task("t1"));
  auto cancelled = run({item(url("/p.pdf")), item(url("/p.pdf"))}, "t1");
  for (const auto& r : cancelled.items) EXPECT_EQ(r.error, "Download cancelled");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(downloads::web_download_cancel_flag("t1")->load());  // the id stays set until cleared
  downloads::clear_web_paper_download_task("t1");
  // Clearing an id that was never registered does no harm.
  downloads::clear_web_paper_download_task("never-used");
  EXPECT_FALSE(downloads::web_download_cancel_flag("t1")->load());
  // Once cleared, the same id can be used again for a normal download. Its file, web_paper_1.pdf,
  // and its one request are included in the totals checked below.
  auto after_clear = run({item(url("/p.pdf"))}, "t1");
  EXPECT_EQ(after_clear.items[0].error, std::nullopt);
  downloads::clear_web_paper_download_task("t1");

  // Cancelled while the second item trickles in: the first keeps its file, the rest are recorded.
  server_.route("/slow.pdf", testing::endless_pdf_reply());
  // The wait that follows expects three requests: one from the run above, one for first.pdf and
  // one for the endless body. At that point the batch is certain to be inside the second transfer.
  auto batch = std::async(std::launch::async, [&] {
    return run({item(url("/p.pdf"), "first.pdf"), item(url("/slow.pdf"), "slow.pdf"), item(url("/p.pdf"), "third.pdf")},
               "t1");
  });
  // The server has the second item's request: its body is trickling in (and never ends).
  ASSERT_TRUE(testing::eventually([&] { return server_.request_count() == 3; }));
  downloads::cancel_web_paper_download_task("t1");
  // The wait has a limit, so a batch that ignored the cancellation would fail the test here
  // instead of blocking in get().
  ASSERT_EQ(batch.wait_for(testing::kEventLimit), std::future_status::ready);
  auto during = batch.get();
  EXPECT_EQ(during.items[0].path, stored("first.pdf"));
  // An item stopped in the middle of a transfer reports the cancellation as the last error of its
  // link, while an item that never started reports it alone.
  EXPECT_EQ(during.items[1].error, "All 1 OA URL failed; last error: Download cancelled");
  EXPECT_EQ(during.items[2].error, "Download cancelled");
  // slow.pdf is missing from the list: the name reserved for the interrupted item was released
  // again.
  EXPECT_EQ(downloads::folder_names(dl_), (std::vector<std::string>{"first.pdf", "web_paper_1.pdf"}));
  EXPECT_EQ(server_.request_count(), 3u);
}

// A batch holds on to the flag it got at its start. Clearing and cancelling the id afterwards must
// therefore not reach it, and its download completes.
TEST_F(WebDownload, RunningBatchKeepsItsOwnFlag) {
  FakeReply slow = pdf_reply(400);
  slow.drip_interval = std::chrono::milliseconds(20);
  // 400 bytes in pieces of 16 make 25 pieces, 20 ms apart.
  slow.drip_bytes = 16;  // about half a second
  server_.route("/slow.pdf", slow);
  auto batch = std::async(std::launch::async, [&] { return run({item(url("/slow.pdf"))}, "t1"); });
  // The batch must have taken its flag before the id is cleared; a request at the server proves
  // that it has.
  ASSERT_TRUE(testing::eventually([&] { return server_.request_count() == 1; }));
  // Clearing forgets the id; the cancel after it sets a new flag the batch never sees.
  downloads::clear_web_paper_download_task("t1");
  downloads::cancel_web_paper_download_task("t1");
  auto done = batch.get();
  EXPECT_EQ(done.items[0].error, std::nullopt);
  EXPECT_EQ(done.items[0].path, stored("web_paper_1.pdf"));
}

// This joins the two halves: a file stored by a download is then imported through a served
// command, using the library's folder and not the download folder itself.
TEST_F(WebDownload, DownloadedPdfImportsWithTheImportCommand) {
  if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
    GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
  FakeReply paper;
  // The importer has to read real text and count pages, so this is a complete one-page document
  // instead of the minimal body the other tests use.
  paper.body = testing::make_pdf_bytes(testing::single_page_pdf(testing::sample_lines(30, 7)));
  server_.route("/paper.pdf", paper);
  auto response = run({item(url("/paper.pdf"), "Sampled paper.pdf")});
  ASSERT_EQ(response.items[0].path, stored("Sampled_paper.pdf"));

  // Library state held by this process is reset before the session starts working on the same app
  // folder.
  store::reset_library_state_for_tests();
  testing::ServeSession s(app());
  // The directory passed is the parent of web_downloads, so the single result also shows that the
  // import descends into subfolders.
  auto imported = s.call("import_pdf_directory_complete",
                         {{"directoryPath", papers_.string()}, {"documentIdPrefix", "web"}, {"libraryName", "lab"}});
  ASSERT_TRUE(imported.ok) << imported.error;
  ASSERT_EQ(imported.value.size(), 1u) << imported.value.dump();
  EXPECT_EQ(imported.value[0]["file_path"], stored("Sampled_paper.pdf"));
  EXPECT_EQ(imported.value[0]["total_pages"], 1);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// The record can arrive as an object with camelCase keys or as an array whose elements follow the
// field order.
TEST(DownloadPdfItemRecord, ObjectOrArray) {
  // The unknown key "other" is ignored, and a null suggestedFilename reads as absent.
  auto full = utils::decode_as<downloads::DownloadPdfItem>(
      json::parse(R"({"url":"u","urls":["a"],"suggestedFilename":null,"openalexId":"W1","other":1})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->urls, std::vector<std::string>{"a"});
  EXPECT_EQ(full->suggested_filename, std::nullopt);
  EXPECT_EQ(full->openalex_id, "W1");
  // By position these are url, urls, suggested filename and OpenAlex id; null is accepted for the
  // optional last one.
  auto array = utils::decode_as<downloads::DownloadPdfItem>(json::parse(R"(["u", [], "name.pdf", null])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->suggested_filename, "name.pdf");

  EXPECT_EQ(utils::decode_as<downloads::DownloadPdfItem>(json::parse(R"({"urls":[]})")).error(), "missing field `url`");
  // Unlike the optional strings, the list of links doesn't accept null.
  EXPECT_EQ(utils::decode_as<downloads::DownloadPdfItem>(json::parse(R"({"url":"u","urls":null})")).error(),
            "invalid type: null, expected a sequence");
  // The array has five elements where the record has four fields, so it is refused by its length
  // instead of having the extra one dropped.
  EXPECT_EQ(utils::decode_as<downloads::DownloadPdfItem>(json::parse(R"(["u",[],null,null,5])")).error(),
            "invalid length 5, expected struct DownloadPdfItem with 4 elements");
}

}  // namespace
}  // namespace papyrel::import
