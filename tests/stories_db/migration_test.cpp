/*
 * Arranges SQLite store files in several shapes with raw SQL, opens them through the stories_db
 * functions, and checks the schema, rows and error texts that result. The base fixture supplies
 * the temp folder and short-lived raw connections, while the fixture here adds the migrating open
 * and a look at a table's stored definition. Old shapes have to be written before the first
 * stories_db call of a test, because that call already migrates the file. Tests that loop over
 * several stores run TearDown, delete the store files and run SetUp again by hand, since the
 * framework does this only once per test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/tags.h"
#include "stories_db/text_rules.h"
#include "stories_db/versions.h"
#include "store_fixture.h"

namespace papyrel::stories_db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Starts with no store file at all: SetUp only points the app data folder at the temp directory. A
// test can therefore lay down an old table first and migrate it afterwards.
class Migration : public StoreTest {
 protected:
  // Reduces the open to success or its error text, so a test can assert on the migration alone.
  // Inspection afterwards goes through the raw helpers, which read what reached the file and not
  // what this connection believes.
  Status open_and_migrate() {
    auto db = open_migrated_stories_db();
    if (!db) return Err(db.error());
    return Ok();
  }
  // SQLite keeps the CREATE statement much as it was typed, spacing and letter case included, so
  // unchanged text here is evidence that a table was not rebuilt. The name is pasted into the SQL
  // unescaped, so pass plain literals. A missing table gives "<no row>".
  std::string table_sql(const std::string& table) {
    return scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
  }
};

TEST_F(Migration, NewStoreHasEveryTableIndexAndTheTrigger) {
  ASSERT_TRUE(open_and_migrate());
  // The NOT LIKE filter drops SQLite's own objects, such as the sqlite_autoindex entries it makes
  // for primary keys, which would otherwise turn up in the index list below.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Rows{{"stories"}, {"story_citation_settings"}, {"story_citations"}, {"story_references"},
                  {"story_schema_migrations"}, {"story_tags"}, {"story_versions"}, {"story_word_counts"}}));
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Rows{{"idx_stories_listing"}, {"idx_story_citations_reference"}, {"idx_story_citations_story"},
                  {"idx_story_references_story"}, {"idx_story_versions"}}));
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (Rows{{"story_word_counts_delete"}, {"story_word_counts_insert"}, {"story_word_counts_update"},
                  {"story_workspace_delete"}}));
  // Ordering by cid gives the physical column order, so this pins the position of each column as
  // well as its name. Adding a column to the table means extending this list at the matching
  // place.
  std::vector<std::string> columns;
  for (auto& r : rows("SELECT name FROM pragma_table_info('story_references') ORDER BY cid")) columns.push_back(r[0]);
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "id", "story_id", "library_name", "source_document_id", "source_file_path",
                         "source_fingerprint", "title", "authors_json", "publication_year", "doi", "journal", "volume",
                         "pages", "metadata_source", "match_confidence", "metadata_confirmed", "order_index",
                         "created_at", "updated_at", "pmid", "pmcid", "mesh_json"}));
  // The title repair is recorded even though a new store has no titles to repair. Without that
  // row, a later open would still run it over documents created in the meantime.
  EXPECT_EQ(rows("SELECT name FROM story_schema_migrations"), (Rows{{"repair_junk_story_titles_v1"}}));
}

TEST_F(Migration, ASecondOpenChangesNothing) {
  ASSERT_TRUE(create_document(std::string("doc")));
  const auto schema = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // SQLite raises schema_version whenever the schema changes. Comparing it catches a table or
  // index that is dropped and recreated with identical text, which the comparison of sqlite_master
  // alone would miss.
  const auto version = scalar("PRAGMA schema_version");
  const auto data = rows("SELECT * FROM stories");
  ASSERT_TRUE(open_and_migrate());
  EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(scalar("PRAGMA schema_version"), version);
  EXPECT_EQ(rows("SELECT * FROM stories"), data);
}

TEST_F(Migration, OldCitationStylesAreRebuiltWithTheSixStyles) {
  // The rows cover each way a style is carried over: 'author-year' becomes 'apa', 'apa' stays, and
  // 'APA', an unknown word and NULL all fall back to 'numeric'. The match on old values is thus
  // case-sensitive. The distinct updated_at values 11 to 15 show that the rebuild copies the
  // timestamps and does not stamp new ones.
  exec(R"(CREATE TABLE story_citation_settings (
            story_id TEXT PRIMARY KEY,
            style TEXT CHECK (style IN ('numeric', 'author-year', 'apa', 'APA', 'weird') OR style IS NULL),
            updated_at INTEGER NOT NULL);
          INSERT INTO story_citation_settings VALUES ('a', 'author-year', 11), ('b', 'apa', 12), ('c', 'APA', 13),
                                                     ('d', 'weird', 14), ('e', NULL, 15);)");
  ASSERT_TRUE(open_and_migrate());
  EXPECT_EQ(rows("SELECT story_id, style, updated_at FROM story_citation_settings ORDER BY story_id"),
            (Rows{{"a", "apa", "11"}, {"b", "apa", "12"}, {"c", "numeric", "13"}, {"d", "numeric", "14"},
                  {"e", "numeric", "15"}}));
  EXPECT_NE(table_sql("story_citation_settings").find("'mla'"), std::string::npos);
  // The text search above only shows that the word is in the definition; this insert shows that
  // the rebuilt CHECK constraint accepts it.
  exec("INSERT INTO story_citation_settings VALUES ('f', 'mla', 16)");
}

// The test for an outdated settings table has to ignore letter case, or this one would be rebuilt.
// The row is a second witness: a rebuild would have turned 'author-year' into 'apa', as in the
// test before.
TEST_F(Migration, ASettingsTableSpellingMlaInCapitalsIsCurrent) {
  const std::string sql =
      "CREATE TABLE story_citation_settings (story_id TEXT PRIMARY KEY, "
      "style TEXT NOT NULL CHECK (style IN ('numeric', 'author-year', 'MLA')), updated_at INTEGER NOT NULL)";
  exec(sql + "; INSERT INTO story_citation_settings VALUES ('a', 'author-year', 1);");
  ASSERT_TRUE(open_and_migrate());
  EXPECT_EQ(table_sql("story_citation_settings"), sql);
  EXPECT_EQ(scalar("SELECT style FROM story_citation_settings"), "author-year");
}

// An early shape: references keyed by id alone and without the later columns, citations without
// offsets and link status.
constexpr const char* kOldReferencesAndCitations = R"(
  CREATE TABLE story_references (
    id TEXT PRIMARY KEY, story_id TEXT NOT NULL, library_name TEXT, source_document_id TEXT NOT NULL,
    title TEXT NOT NULL, authors_json TEXT NOT NULL DEFAULT '[]', publication_year INTEGER, doi TEXT,
    journal TEXT, metadata_source TEXT, match_confidence REAL, metadata_confirmed INTEGER NOT NULL DEFAULT 0,
    order_index INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
  INSERT INTO story_references (id, story_id, library_name, source_document_id, title, authors_json,
                                publication_year, doi, journal, metadata_source, match_confidence,
                                metadata_confirmed, order_index, created_at, updated_at)
    VALUES ('r1', 'doc', 'lib', 'lib-1', 'First', '[{"displayName":"A"}]', 2001, '10.1/x', 'J', 'openalex', 0.5,
            1, 0, 100, 101),
           ('r2', 'other', NULL, 'lib-2', 'Second', '[]', NULL, NULL, NULL, NULL, NULL, 0, 3, 200, 201);
  CREATE TABLE story_citations (
    id TEXT PRIMARY KEY, story_id TEXT NOT NULL, reference_id TEXT NOT NULL, chunk_id TEXT, page_number INTEGER,
    quote_text TEXT NOT NULL DEFAULT '', context_before TEXT, context_after TEXT, created_at INTEGER NOT NULL);
  INSERT INTO story_citations (id, story_id, reference_id, quote_text, created_at) VALUES ('c1', 'doc', 'r1', 'q', 5);
)";

TEST_F(Migration, ReferencesKeyedByIdAloneAreRebuiltKeepingEveryRowAndColumn) {
  exec(kOldReferencesAndCitations);
  ASSERT_TRUE(open_and_migrate());
  // The key has to cover both columns because reference ids are unique only within one document.
  // The old key on id alone would refuse the second 'r1' inserted further down.
  const std::string sql = table_sql("story_references");
  EXPECT_NE(sql.find("PRIMARY KEY (story_id, id)"), std::string::npos) << sql;
  // Columns the old table lacked are selected last and must read as null, which the rows helper
  // spells "NULL". The second row also has nulls in old columns, so the copy must keep them null
  // and not turn them into empty text or zero.
  EXPECT_EQ(rows("SELECT id, story_id, library_name, source_document_id, title, authors_json, publication_year, doi, "
                 "journal, metadata_source, match_confidence, metadata_confirmed, order_index, created_at, "
                 "updated_at, volume, pages, pmid, pmcid, mesh_json FROM story_references ORDER BY id"),
            (Rows{{"r1", "doc", "lib", "lib-1", "First", R"([{"displayName":"A"}])", "2001", "10.1/x", "J",
                   "openalex", "0.5", "1", "0", "100", "101", "NULL", "NULL", "NULL", "NULL", "NULL"},
                  {"r2", "other", "NULL", "lib-2", "Second", "[]", "NULL", "NULL", "NULL", "NULL", "NULL", "0", "3",
                   "200", "201", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  // Dropping a table in SQLite drops its indexes too, so a rebuild has to leave this one in place
  // on the new table.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_story_references_story'"), "1");
  // The added citation columns: offsets absent, link status "active" for the old row.
  EXPECT_EQ(rows("SELECT byte_start, byte_end, link_status FROM story_citations"), (Rows{{"NULL", "NULL", "active"}}));
  // The same reference id may now serve two documents.
  exec("INSERT INTO story_references (id, story_id, source_document_id, title, created_at, updated_at) "
       "VALUES ('r1', 'other', 's', 't', 1, 1)");
  // And the loaded state maps the migrated rows.
  auto state = get_document_citation_state("doc");
  ASSERT_TRUE(state) << state.error();
  // Three reference rows exist by now, but 'r2' and the second 'r1' belong to 'other'. A size of
  // one shows that loading filters by document and not by reference id.
  ASSERT_EQ(state->references.size(), 1u);
  EXPECT_EQ(state->references[0].authors.at(0).display_name, "A");
  EXPECT_EQ(state->occurrences.at(0).status, "active");
}

TEST_F(Migration, AKeyWrittenWithOtherSpacingOrLetterCaseIsCurrent) {
  // The spellings vary spaces, a tab, line breaks of both kinds, and letter case in keywords and
  // column names. All of them mean the same composite key, so a plain substring comparison would
  // rebuild the table for nothing.
  const std::string shapes[] = {
      "PRIMARY KEY ( story_id ,\n\t id )",
      "primary   key(Story_Id,ID)",
      "PRIMARY\r\nKEY(story_id,id)",
  };
  for (const std::string& key : shapes) {
    // The temp folder lasts for the whole test, so each spelling needs the previous store cleared
    // away. The -wal and -shm files go as well, because a leftover journal must not be paired with
    // a new database file. On the first pass there is nothing to delete, and the remove calls
    // simply return without an error.
    TearDown();
    std::filesystem::remove_all(dir_.path() / "stories.sqlite");
    std::filesystem::remove(dir_.path() / "stories.sqlite-wal");
    std::filesystem::remove(dir_.path() / "stories.sqlite-shm");
    SetUp();
    // Later columns such as volume and pmid are left out, so the definition may grow during the
    // migration. That is why the check below looks for the key text alone and not for the whole
    // statement.
    const std::string sql =
        "CREATE TABLE story_references (id TEXT NOT NULL, story_id TEXT NOT NULL, library_name TEXT, "
        "source_document_id TEXT NOT NULL, title TEXT NOT NULL, authors_json TEXT NOT NULL DEFAULT '[]', "
        "publication_year INTEGER, doi TEXT, journal TEXT, metadata_source TEXT, match_confidence REAL, "
        "metadata_confirmed INTEGER NOT NULL DEFAULT 0, order_index INTEGER NOT NULL DEFAULT 0, "
        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, " +
        key + ")";
    exec(sql);
    ASSERT_TRUE(open_and_migrate()) << key;
    // Not rebuilt: the stored text still holds the key as it was written.
    EXPECT_NE(table_sql("story_references").find(key), std::string::npos) << key;
  }
}

TEST_F(Migration, JunkTitlesAreRepairedOnceWithoutTouchingUpdatedAt) {
  const std::string with_title = "\\documentclass{article}\n\\title{Results}\n\\begin{document}\nx\n\\end{document}";
  const std::string without_title = "\\begin{document}\n\\maketitle\n\\end{document}";
  exec(R"(CREATE TABLE stories (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '',
            status TEXT NOT NULL DEFAULT 'draft', word_count INTEGER NOT NULL DEFAULT 0,
            reading_time_min INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL))");
  auto db = raw();
  auto insert = db.prepare("INSERT INTO stories (id, title, content, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 7)");
  ASSERT_TRUE(insert);
  // Five titles count as junk: empty, only whitespace, "{}", "} % note", and the empty one whose
  // content has no \title. The first four take "Results" from the content, while the last becomes
  // "Untitled". A percent sign at the start is not enough to make a title junk, so "%keep"
  // survives beside the ordinary title.
  const std::vector<std::tuple<std::string, std::string, std::string>> docs = {
      {"empty", "", with_title},          {"blank", "  \t", with_title},
      {"braces", "{}", with_title},        {"brace-comment", "} % note", with_title},
      {"no-title", "", without_title},     {"percent", "%keep", with_title},
      {"real", "Kept Title", with_title},
  };
  for (const auto& [id, title, content] : docs) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the binds on every pass.
    ASSERT_TRUE(insert->reset());
    ASSERT_TRUE(insert->bind_text(1, id) && insert->bind_text(2, title) && insert->bind_text(3, content));
    ASSERT_TRUE(insert->run());
  }
  db.close();
  ASSERT_TRUE(open_and_migrate());
  // updated_at stays at the inserted 7 in every row. A repair that touched it would make old
  // documents look recently edited.
  EXPECT_EQ(rows("SELECT id, title, updated_at FROM stories ORDER BY id"),
            (Rows{{"blank", "Results", "7"},
                  {"brace-comment", "Results", "7"},
                  {"braces", "Results", "7"},
                  {"empty", "Results", "7"},
                  {"no-title", "Untitled", "7"},
                  {"percent", "%keep", "7"},
                  {"real", "Kept Title", "7"}}));
  // Puts a junk title back after the repair has been recorded. This document's content does have a
  // \title, so a second run would visibly change it to "Results".
  exec("UPDATE stories SET title = '' WHERE id = 'real'");
  ASSERT_TRUE(open_and_migrate());
  EXPECT_EQ(scalar("SELECT title FROM stories WHERE id = 'real'"), "") << "the repair runs once per store";
}

// A store of today's layout gains the kept word counts without any change to its own tables, and
// every text document gets the count of its content.
TEST_F(Migration, KeptWordCountsAreAddedToAStoreOfTodaysLayout) {
  const std::string stories_sql =
      "CREATE TABLE stories (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', "
      "status TEXT NOT NULL DEFAULT 'draft', word_count INTEGER NOT NULL DEFAULT 0, "
      "reading_time_min INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)";
  // Mixes a 3000-letter word, a short word and non-ASCII characters. The expected count comes from
  // count_words, so the test asks that the stored count agree with that function and does not fix
  // a number of its own.
  const std::string long_text = "\\begin{document}\n" + std::string(3000, 'w') + " two 三四\n\\end{document}";
  // The stored word_count of 77 is deliberately wrong for all three rows, so a correct count can
  // only have come from the content. For 'short' that is 3: "one two three" without the \begin and
  // \end lines. A blob literal keeps its blob type even in a TEXT column, which makes 'blob' a
  // document whose content is not text. The updated_at values 3, 2, 1 fix the order of the
  // listing.
  exec(stories_sql + ";" +
       "INSERT INTO stories (id, title, content, word_count, created_at, updated_at) VALUES "
       "('short', 'S', '\\begin{document}\none two three\n\\end{document}', 77, 1, 3), "
       "('long', 'L', '" + long_text + "', 77, 1, 2), "
       "('blob', 'B', X'6869', 77, 1, 1);");
  ASSERT_TRUE(open_and_migrate());
  EXPECT_EQ(table_sql("stories"), stories_sql);
  EXPECT_EQ(rows("SELECT story_id, word_count FROM story_word_counts ORDER BY story_id"),
            (Rows{{"long", std::to_string(count_words(long_text))}, {"short", "3"}}));
  auto list = list_documents();
  ASSERT_TRUE(list) << list.error();
  // The blob document gets no kept count and is left out of the listing, so two of the three rows
  // remain, most recently updated first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].word_count, 3u);
  EXPECT_EQ((*list)[1].word_count, count_words(long_text));
  // The old column still says 77 everywhere. The counts listed above were therefore read from
  // story_word_counts, and the migration wrote nothing back to stories.
  EXPECT_EQ(scalar("SELECT group_concat(word_count) FROM stories"), "77,77,77");
}

// The process keeps its connection between operations; a store file deleted or replaced, a schema
// changed by another connection, or another app data folder is noticed by the next operation.
TEST_F(Migration, TheNextOperationFollowsAStoreChangedUnderneathIt) {
  // Each case changes the store behind the open connection; listed holds the ids the very next
  // list_documents call must return.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> listed;
  };
  // On POSIX systems an open connection can go on using a file after it is unlinked, so SQLite
  // itself would not report the loss. The path has to be checked again for the deletion to be
  // seen.
  const auto remove_store = [this] {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir_.path() / (std::string("stories.sqlite") + suffix));
  };
  // Declared outside the loop so that the folder still exists when the last case points the app
  // data setting at it.
  testing::TempDir other_dir;
  const Case cases[] = {
      {"deleted", remove_store, {}},
      {"replaced",
       [&] {
         auto db = utils::open_sqlite_with_pragmas(dir_.path() / "next.sqlite");
         ASSERT_TRUE(db);
         // With journal_mode DELETE the committed rows sit in the one database file, so renaming
         // that file moves the whole store. Only a stories table is created, which leaves the tag
         // table used further down for the migration to add.
         ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE; CREATE TABLE stories (id TEXT PRIMARY KEY, "
                              "title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', status TEXT NOT NULL "
                              "DEFAULT 'draft', word_count INTEGER NOT NULL DEFAULT 0, reading_time_min INTEGER NOT "
                              "NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL); INSERT INTO "
                              "stories (id, content, created_at, updated_at) VALUES ('other', 'a b', 1, 1)"));
         db->close();
         // The old -wal and -shm files have to go before the rename, or the new file would land
         // beside a journal that belongs to another database.
         remove_store();
         std::filesystem::rename(dir_.path() / "next.sqlite", store_path());
       },
       {"other"}},
      {"schema changed", [this] { exec("DROP TABLE story_tags; DROP TABLE story_word_counts"); }, {"doc"}},
      {"other folder", [&] { utils::set_app_data_dir(other_dir.path()); }, {}},
  };
  for (const Case& c : cases) {
    TearDown();
    remove_store();
    SetUp();
    // These two calls make the process open and migrate the store before it is changed. Without
    // them the next operation would be a first open and would prove nothing about a kept
    // connection.
    ASSERT_TRUE(create_document(std::string("doc")));
    ASSERT_TRUE(set_story_tags("doc", {"kept"}));
    c.change();
    auto list = list_documents();
    ASSERT_TRUE(list) << c.name << ": " << list.error();
    std::vector<std::string> listed;
    for (const auto& s : *list) listed.push_back(s.id);
    EXPECT_EQ(listed, c.listed) << c.name;
    // The store found there is migrated and written to.
    const std::string id = c.listed.empty() ? "fresh" : c.listed[0];
    // The deleted store and the other folder start out empty, so a document is created first to
    // give the tag something to attach to.
    if (c.listed.empty()) {
      ASSERT_TRUE(create_document(id)) << c.name;
    }
    auto tags = set_story_tags(id, {"again"});
    ASSERT_TRUE(tags) << c.name << ": " << tags.error();
    auto all = list_document_tags();
    ASSERT_TRUE(all) << c.name;
    // Exactly one tag is expected. A surviving "kept" would mean that the old table or the old
    // file was still being used.
    EXPECT_EQ(all->at(id), std::vector<std::string>{"again"}) << c.name;
  }
}

TEST_F(Migration, DeletingAStoryRowRemovesVersionsAndTagsOnly) {
  ASSERT_TRUE(create_document(std::string("doc")));
  ASSERT_TRUE(create_story_version("doc", "text", "v", "manual"));
  ASSERT_TRUE(set_story_tags("doc", {"t"}));
  StoryReference ref{.id = "r", .source_document_id = "s", .title = "T"};
  StoryCitation cite{.id = "c", .reference_id = "r", .quote = "q"};
  // Writes one settings row, one reference and one citation, the three counts that must still be 1
  // at the end.
  ASSERT_TRUE(save_document_citation_state("doc", "text", "ieee", {ref}, {cite}));
  // Deletes with raw SQL and not with delete_document, so any cleanup must come from the schema
  // itself, where the story_workspace_delete trigger lives. Citation data stays behind, and code
  // that relies on it being gone has to remove it separately.
  exec("DELETE FROM stories WHERE id = 'doc'");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_versions"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_tags"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_citation_settings"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_references"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_citations"), "1");
}

TEST_F(Migration, EachFailingStepNamesItself) {
  // The error is compared in full, prefix and SQLite message together. A null table_after means
  // the case has nothing further to check in the file.
  struct Case {
    const char* setup;
    const char* error;
    const char* table_after;  // a query whose single value must hold afterwards
    const char* value_after;
  };
  // Each setup blocks one step. An index named like a table stops CREATE TABLE, since both share
  // one namespace. A NULL timestamp breaks the copy into the stricter settings table, and a
  // missing authors_json breaks the copy of references. Results such as "0 apa" read as no _new
  // table left and the old row intact. Triggers with RAISE(ABORT) refuse the title update or the
  // migration record. When the update is refused, story_schema_migrations must stay empty, so the
  // repair is tried again on the next open.
  const Case cases[] = {
      {"CREATE TABLE other (x); CREATE INDEX story_citations ON other(x);",
       "Failed to create stories table: there is already an index named story_citations", nullptr, nullptr},
      {"CREATE TABLE story_citation_settings (story_id TEXT PRIMARY KEY, style TEXT, updated_at INTEGER);"
       "INSERT INTO story_citation_settings VALUES ('a', 'apa', NULL);",
       "Migrate story citation styles: NOT NULL constraint failed: story_citation_settings_new.updated_at",
       "SELECT count(*) || ' ' || (SELECT style FROM story_citation_settings) FROM sqlite_master "
       "WHERE name = 'story_citation_settings_new'",
       "0 apa"},
      {"CREATE TABLE story_references (id TEXT PRIMARY KEY, story_id TEXT NOT NULL, library_name TEXT, "
       "source_document_id TEXT NOT NULL, title TEXT NOT NULL, publication_year INTEGER, doi TEXT, journal TEXT, "
       "metadata_source TEXT, match_confidence REAL, metadata_confirmed INTEGER NOT NULL DEFAULT 0, "
       "order_index INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
       "INSERT INTO story_references (id, story_id, source_document_id, title, created_at, updated_at) "
       "VALUES ('r', 'd', 's', 't', 1, 1);",
       "Migrate story_references primary key: no such column: authors_json",
       "SELECT count(*) || ' ' || (SELECT count(*) FROM story_references) FROM sqlite_master "
       "WHERE name = 'story_references_new'",
       "0 1"},
      {"CREATE TABLE story_schema_migrations (other TEXT);",
       "Failed to check title repair migration: no such column: name", nullptr, nullptr},
      {"CREATE TABLE stories (id TEXT PRIMARY KEY, title TEXT, created_at INTEGER, updated_at INTEGER);",
       "Failed to prepare title repair: no such column: content", nullptr, nullptr},
      {"CREATE TABLE stories (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', "
       "status TEXT NOT NULL DEFAULT 'draft', word_count INTEGER NOT NULL DEFAULT 0, "
       "reading_time_min INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
       "INSERT INTO stories (id, title, content, created_at, updated_at) VALUES ('a', '', '\\title{T}', 1, 1);"
       "CREATE TRIGGER frozen BEFORE UPDATE OF title ON stories BEGIN SELECT RAISE(ABORT, 'titles frozen'); END;",
       "Failed to repair story title: titles frozen", "SELECT count(*) FROM story_schema_migrations", "0"},
      {"CREATE TABLE story_schema_migrations (name TEXT PRIMARY KEY);"
       "CREATE TRIGGER sealed BEFORE INSERT ON story_schema_migrations BEGIN SELECT RAISE(ABORT, 'sealed'); END;",
       "Failed to record title repair migration: sealed", nullptr, nullptr},
      {"CREATE TABLE other (x); CREATE INDEX story_tags ON other(x);", "there is already an index named story_tags",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    TearDown();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir_.path() / (std::string("stories.sqlite") + suffix));
    SetUp();
    exec(c.setup);
    auto st = open_and_migrate();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error(), c.error);
    if (c.table_after) {
      EXPECT_EQ(scalar(c.table_after), c.value_after) << c.error;
    }
    // Every later operation meets the same error (a failed rebuild leaves nothing half done).
    auto listed = list_documents();
    // Repeating the exact text matters: a _new table left over from the first attempt could make
    // the second one fail with a different message.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
  }
}

TEST_F(Migration, WithoutAnAppDataFolderEveryOperationFailsAndTouchesNothing) {
  // Undoes what SetUp did, leaving the process without a folder. TearDown resets it once more,
  // which does no harm.
  utils::reset_app_data_dir_for_tests();
  const std::string expected = "App data directory not set";
  // The calls use ids that do not exist and, in places, empty lists. Getting the folder error from
  // all of them shows that this check comes before any lookup of the document or version.
  EXPECT_EQ(open_stories_db().error(), expected);
  EXPECT_EQ(create_document(std::nullopt).error(), expected);
  EXPECT_EQ(list_documents().error(), expected);
  EXPECT_EQ(get_document("x").error(), expected);
  EXPECT_EQ(search_documents("q").error(), expected);
  EXPECT_EQ(update_story_metadata("x", std::string("t"), std::nullopt).error(), expected);
  EXPECT_EQ(delete_document("x").error(), expected);
  EXPECT_EQ(update_document_content("x", "c").error(), expected);
  EXPECT_EQ(save_document_citation_state("x", "c", "apa", {}, {}).error(), expected);
  EXPECT_EQ(get_document_citation_state("x").error(), expected);
  EXPECT_EQ(create_story_version("x", "c", "n", "manual").error(), expected);
  EXPECT_EQ(list_document_versions("x").error(), expected);
  EXPECT_EQ(get_document_version("x", 1).error(), expected);
  EXPECT_EQ(restore_document_version("x", 1, "c").error(), expected);
  EXPECT_EQ(set_story_tags("x", {"a"}).error(), expected);
  EXPECT_EQ(list_document_tags().error(), expected);
  // store_path is built from the temp directory and not from the app data setting, so it still
  // names the place where a store would have appeared.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(Migration, AnUncreatableFolderIsReported) {
  // A regular file stands where a parent directory is needed, so creating "sub" beneath it fails
  // whatever permissions the test runs with.
  testing::write_text(dir_.path() / "file", "x");
  utils::set_app_data_dir(dir_.path() / "file" / "sub");
  auto db = open_stories_db();
  ASSERT_FALSE(db);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and
  // differs between platforms, so it is not compared.
  EXPECT_EQ(db.error().rfind("Failed to create app data dir: ", 0), 0u) << db.error();
}

}  // namespace
}  // namespace papyrel::stories_db
