// The paper-library commands through the real `papyrel serve`: arguments by their keys, answers in
// their records' key order.
#include <gtest/gtest.h>

#include "support/library_fixture.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::library {

using namespace papyrel::testing;
namespace {

using nlohmann::json;

// Each test gets its own app folder and a papers folder holding new.pdf, which no stored row
// mentions. SetUp creates and configures "lib" through the commands themselves; a failed ASSERT
// there keeps the test body from running.
class ServeLibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.path() / "papers";
    std::filesystem::create_directories(folder_);
    write_text(folder_ / "new.pdf", "%PDF-1.4 new");
    session_ = std::make_unique<ServeSession>(tmp_.path() / "app");
    ASSERT_TRUE(call("create_paper_library", {{"libraryName", "lib"}}).ok);
    ASSERT_TRUE(call("set_library_folder_path", {{"libraryName", "lib"}, {"newFolderPath", folder_.string()}}).ok);
  }
  Answer call(const std::string& cmd, const json& args = json::object()) { return session_->call(cmd, args); }
  // Returns the serialized text rather than the value, so key order is part of each comparison. A
  // refused command is reported with its error and the test goes on; expected refusals must
  // therefore use call instead.
  std::string ok_dump(const std::string& cmd, const json& args = json::object()) {
    auto answer = call(cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.error;
    return answer.value.dump();
  }

  // Declared first, so destroyed last: session_, which was given a folder under it, goes before it
  // does.
  TempDir tmp_;
  std::filesystem::path folder_;
  std::unique_ptr<ServeSession> session_;
};

TEST_F(ServeLibraryCommands, AnswersInRecordKeyOrder) {
  const json lib = {{"libraryName", "lib"}};
  // doc_count is 0 although new.pdf lies in the folder, because it counts stored documents and not
  // files. The folder comes back in canonical form, which differs from folder_ when the temporary
  // path runs through a link.
  EXPECT_EQ(ok_dump("get_library_info", lib), R"({"doc_count":0,"folder_path":")" + std::filesystem::canonical(folder_).string() + "\"}");
  const std::string folder = std::filesystem::canonical(folder_).string();
  EXPECT_EQ(ok_dump("get_library_pending_pdf_stats", lib),
            R"({"pending_count":1,"folder_pdf_count":1,"has_folder":true,"folder_path":")" + folder +
                R"(","pending_sample_names":["new.pdf"]})");
  EXPECT_EQ(ok_dump("list_pending_pdf_paths_for_library", lib), "[\"" + folder + "/new.pdf\"]");
  EXPECT_EQ(ok_dump("get_library_failed_import_pdfs", lib), "[]");
  EXPECT_EQ(ok_dump("is_library_folder_import_in_progress", lib), "false");
  EXPECT_EQ(ok_dump("get_library_import_document_id_prefix", lib), "null");
  EXPECT_EQ(ok_dump("list_stalled_folder_imports"), "[]");
  EXPECT_EQ(ok_dump("get_library_documents", lib), "[]");
  // A null search is accepted here; the paging call in the next test leaves the key out
  // altogether.
  EXPECT_EQ(ok_dump("get_library_documents_page", {{"libraryName", "lib"}, {"offset", 0}, {"limit", 10}, {"search", nullptr}}), "[]");
  EXPECT_EQ(ok_dump("count_library_documents", {{"libraryName", "lib"}, {"search", "x"}}), "0");
  EXPECT_EQ(ok_dump("prune_missing_library_pdfs", lib), R"({"library_name":"lib","removed_document_ids":[],"count":0})");
  EXPECT_EQ(ok_dump("prune_missing_library_pdfs_all"), R"({"total_removed":0,"libraries":[]})");
  EXPECT_EQ(ok_dump("list_library_document_figures", {{"libraryName", "lib"}, {"documentId", "d"}}), "[]");
  EXPECT_EQ(call("read_library_figure_base64", {{"libraryName", "lib"}, {"documentId", "d"}, {"figureId", "f"}}).error,
            "No figures for this document");
  EXPECT_EQ(ok_dump("get_library_abstracts", lib), "[]");
  // An id of one space is refused as empty.
  EXPECT_EQ(call("remove_library_document", {{"libraryName", "lib"}, {"documentId", " "}}).error,
            "Document id cannot be empty");

  // The two domain label commands name the library by libraryKey, where the other commands here
  // use libraryName.
  EXPECT_EQ(ok_dump("set_domain_labels", {{"libraryKey", "lib"}, {"labels", {"a"}}, {"ts", 7}, {"titlesHash", nullptr}}), "null");
  // The null titlesHash is left out of the record instead of being answered as null.
  EXPECT_EQ(ok_dump("get_domain_labels", {{"libraryKey", "lib"}}), R"({"labels":["a"],"ts":7})");
  EXPECT_FALSE(call("set_domain_labels", {{"libraryKey", "lib"}, {"labels", json::array()}, {"ts", -1}}).ok);

  // json sorts its keys, so this entry is sent as permanentReject, similarTerms, term. The answer
  // below starts with term, which shows that the order comes from the record and not from the
  // input.
  json entry = {{"similarTerms", json::array()}, {"permanentReject", false}, {"term", "t"}};
  EXPECT_EQ(ok_dump("set_history_keywords", {{"libraryName", "lib"}, {"entries", {{"k", entry}}}}), "null");
  // Appending an empty object leaves "k" as it was, as the next read shows.
  EXPECT_EQ(ok_dump("append_history_keywords", {{"libraryName", "lib"}, {"newEntries", json::object()}}), "null");
  EXPECT_EQ(ok_dump("get_history_keywords", lib), R"({"k":{"term":"t","similarTerms":[],"permanentReject":false}})");
  // The entry lacks similarTerms and permanentReject, and the whole call is refused.
  EXPECT_FALSE(call("append_history_keywords", {{"libraryName", "lib"}, {"newEntries", {{"k", {{"term", "t"}}}}}}).ok);
}

TEST_F(ServeLibraryCommands, PendingPagingAndRemovalOfAStoredDocument) {
  auto store = tmp_.path() / "app" / "vector_db_lib.sqlite";
  write_text(folder_ / "old.pdf", "%PDF-1.4 old");
  {
    // The block closes the test's own handle on the store before the session's commands read it.
    auto db = store::open_db(store);
    ASSERT_TRUE(db);
    // The path is stored relative to the library's folder; the answers below give it in full.
    ASSERT_TRUE(db->exec("INSERT INTO document_metadata (document_id, file_path, title) VALUES ('d1', 'old.pdf', 'Old')"));
    ASSERT_TRUE(db->exec("INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) "
                         "VALUES ('c1', 'd1', 'x', 1, 0, x'')"));
  }
  // The folder now holds two PDFs, but old.pdf has a row, so only new.pdf is pending.
  EXPECT_EQ(ok_dump("list_pending_pdf_paths_for_library", {{"libraryName", "lib"}}),
            "[\"" + (std::filesystem::canonical(folder_) / "new.pdf").string() + "\"]");
  auto page = call("get_library_documents_page", {{"libraryName", "lib"}, {"offset", 0}, {"limit", 5}});
  ASSERT_TRUE(page.ok) << page.error;
  // The list is paged without content: chunks is empty although one chunk is stored for d1.
  EXPECT_EQ(page.value.dump(),
            R"([{"document_id":"d1","title":"Old","file_path":")" + (std::filesystem::canonical(folder_) / "old.pdf").string() +
                R"(","total_pages":1,"chunks":[],"abstract":null}])");
  auto removed = call("remove_library_document", {{"libraryName", "lib"}, {"documentId", "d1"}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.value.dump(), R"({"pdf_deleted_from_disk":true})");
  // Looks at the disk itself, so the flag in the answer is not the only evidence that the file
  // went.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "old.pdf"));
}

}  // namespace
}  // namespace papyrel::library
