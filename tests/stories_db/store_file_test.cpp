// The store file on its own: between operations `stories.sqlite` holds every committed write, so a
// copy of that file alone (without its journal beside it) is a whole store, and closing the
// connection removes the journal.
#include <filesystem>
#include <functional>

#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/tags.h"
#include "stories_db/versions.h"
#include "store_fixture.h"

namespace papyrel::stories_db {
namespace {

namespace fs = std::filesystem;

class StoreFile : public StoreTest {
 protected:
  void TearDown() override {
    close_stories_db();
    StoreTest::TearDown();
  }

  // Copies stories.sqlite alone (no -wal, no -shm) into a fresh folder and answers `sql` there.
  std::string scalar_of_copy(const std::string& sql) {
    const fs::path copy_dir = dir_.path() / ("copy-" + std::to_string(++copies_));
    fs::create_directories(copy_dir);
    fs::copy_file(store_path(), copy_dir / "stories.sqlite");
    auto db = utils::open_sqlite_with_pragmas(copy_dir / "stories.sqlite");
    if (!db) return "open failed: " + db.error();
    auto stmt = db->prepare(sql);
    if (!stmt) return "prepare failed: " + stmt.error();
    auto row = stmt->step();
    if (!row) return "step failed: " + row.error();
    if (!*row) return "<no row>";
    return stmt->column_is_null(0) ? "NULL" : std::string(stmt->column_text(0));
  }

  int copies_ = 0;
};

void must(const Status& st) { ASSERT_TRUE(st) << st.error(); }

TEST_F(StoreFile, ACopyOfTheFileAloneHoldsEveryCommittedOperation) {
  struct Step {
    const char* what;
    std::function<Status()> op;
    std::string query;
  };
  const std::string content = "\\documentclass{article}\n\\title{Kept In The File}\n\\begin{document}\nWords here.\n\\end{document}";
  const std::vector<Step> steps = {
      {"create", [] { return create_document(std::string("a")).map([](auto) {}); },
       "SELECT group_concat(id) FROM stories"},
      {"second document", [] { return create_document(std::string("b")).map([](auto) {}); },
       "SELECT group_concat(id) FROM (SELECT id FROM stories ORDER BY id)"},
      {"content save", [&] { return update_document_content("a", content); },
       "SELECT title || '|' || word_count || '|' || length(content) FROM stories WHERE id = 'a'"},
      {"manual version", [&] { return create_story_version("a", content, "v", "manual").map([](auto) {}); },
       "SELECT COUNT(*) || '|' || group_concat(reason) FROM story_versions"},
      {"tags", [] { return set_story_tags("a", {"draft", "methods"}).map([](auto) {}); },
       "SELECT group_concat(tag) FROM (SELECT tag FROM story_tags ORDER BY tag)"},
      {"rename", [] { return update_story_metadata("a", std::string("Renamed"), std::string("published")); },
       "SELECT title || '|' || status FROM stories WHERE id = 'a'"},
      {"delete", [] { return delete_document("b"); }, "SELECT group_concat(id) FROM stories"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    now_ += 600;
    must(step.op());
    // Copied first: a second connection must not be what folds the journal in.
    const std::string copied = scalar_of_copy(step.query);
    EXPECT_EQ(copied, scalar(step.query));
    EXPECT_NE(copied, "<no row>");
  }
}

TEST_F(StoreFile, AWriteHeldBackByAReaderReachesTheFileAfterTheNextOperation) {
  must(create_document(std::string("a")).map([](auto) {}));
  {
    // Another connection in the middle of a read keeps the older pages in use.
    auto reader = raw();
    ASSERT_TRUE(reader.exec("BEGIN"));
    auto stmt = reader.prepare("SELECT COUNT(*) FROM stories");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
    must(create_document(std::string("b")).map([](auto) {}));
    EXPECT_EQ(scalar_of_copy("SELECT COUNT(*) FROM stories"), "1");
    (void)stmt->reset();
    reader.rollback_quietly();
  }
  // Any operation, a read included, finishes the checkpoint once nothing holds it back.
  ASSERT_TRUE(list_documents());
  EXPECT_EQ(scalar_of_copy("SELECT group_concat(id) FROM (SELECT id FROM stories ORDER BY id)"), "a,b");
}

TEST_F(StoreFile, ClosingFoldsTheJournalInAndRemovesItAndTheNextOperationReopens) {
  must(create_document(std::string("a")).map([](auto) {}));
  must(update_document_content("a", "Some words."));
  EXPECT_TRUE(fs::exists(dir_.path() / "stories.sqlite-wal"));
  close_stories_db();
  EXPECT_FALSE(fs::exists(dir_.path() / "stories.sqlite-wal"));
  EXPECT_FALSE(fs::exists(dir_.path() / "stories.sqlite-shm"));
  EXPECT_EQ(scalar_of_copy("SELECT content FROM stories WHERE id = 'a'"), "Some words.");
  auto doc = get_document("a");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->content, "Some words.");
  close_stories_db();
  close_stories_db();  // closing twice, or with nothing open, is harmless
}

}  // namespace
}  // namespace papyrel::stories_db
