/*
 * Follows documents through the stories database: creating, reading, saving text, listing,
 * searching, changing title or status, and deleting. A content save derives the title and the word
 * count from the text, so the tests save small LaTeX bodies and check what get_document,
 * list_documents and search_documents then show. Plain SQL plants bad rows, stale figures and
 * triggers, and counts rows in the tables directly. Stored times follow now_, which stands still
 * until a test advances it; that makes the listing order and the updated_at checks exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/tags.h"
#include "stories_db/versions.h"
#include "store_fixture.h"

namespace papyrel::stories_db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The 4 that opens the third group is the version, and 8, 9, a or b opening the fourth is the
// variant. Upper-case digits do not match.
bool is_uuid_v4(const std::string& id) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, re);
}

// Keeps the order of the list, so comparing the result checks the sorting as well as which
// documents are present.
std::vector<std::string> ids(const std::vector<StorySummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

using Documents = StoreTest;

// A given id is trimmed, and one that is blank after trimming counts as not given, so a random
// UUID is made instead.
TEST_F(Documents, CreateChoosesTheIdAndStoresTheTemplate) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "<uuid>"}, {std::string("   "), "<uuid>"}, {std::string(""), "<uuid>"},
      {std::string("  my doc \n"), "my doc"}, {std::string("plain"), "plain"},
  };
  for (const auto& [given, expected] : cases) {
    auto id = create_document(given);
    ASSERT_TRUE(id) << id.error();
    if (expected == "<uuid>")
      EXPECT_TRUE(is_uuid_v4(*id)) << *id;
    else
      EXPECT_EQ(*id, expected);
  }
  auto record = get_document("plain");
  // The result has two layers: the outer one is false on an error, the inner one when no such
  // document exists. Both must be checked before the double dereference below.
  ASSERT_TRUE(record && *record);
  const StoryRecord& r = **record;
  EXPECT_EQ(r.title, "Untitled");
  EXPECT_EQ(r.status, "draft");
  EXPECT_EQ(r.content, kNewDocumentTemplate);
  // The size is also fixed as a number, so that an edit to the template constant, which the
  // comparison above would let through, is noticed here.
  EXPECT_EQ(r.content.size(), 525u);
  // The template's own markup counts as no words, and no words give a reading time of 0, not 1.
  EXPECT_EQ(r.word_count, 0u);
  EXPECT_EQ(r.reading_time_min, 0u);
  EXPECT_EQ(r.created_at, now_);
  EXPECT_EQ(r.updated_at, now_);
}

TEST_F(Documents, ADuplicateIdFailsAndLeavesTheFirstUnchanged) {
  ASSERT_TRUE(create_document(std::string("a")));
  ASSERT_TRUE(update_document_content("a", "\\title{Kept}\nbody words"));
  // Trimming turns " a " into "a" before the insert, hence the collision.
  auto again = create_document(std::string(" a "));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Failed to insert story: UNIQUE constraint failed: stories.id");
  // The title still comes from the saved text, so the failed call did not put the template back.
  EXPECT_EQ((*get_document("a"))->title, "Kept");
}

// Unlike creation, a lookup trims nothing and respects case. A miss is a successful, empty result
// and not an error.
TEST_F(Documents, GetMatchesTheIdExactly) {
  ASSERT_TRUE(create_document(std::string("Doc")));
  for (const char* other : {"doc", " Doc", "Doc ", "missing"}) {
    auto r = get_document(other);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << other;
  }
}

TEST_F(Documents, ListsShowCountsOfTheContentNewestFirst) {
  ASSERT_TRUE(create_document(std::string("old")));
  now_ += 10;
  ASSERT_TRUE(create_document(std::string("new")));
  exec("UPDATE stories SET word_count = 999, reading_time_min = 99");  // stale figures are never shown
  auto list = list_documents();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ((*list)[0].word_count, 0u);
  EXPECT_EQ((*list)[0].reading_time_min, 0u);

  now_ += 10;
  // Saving moves the document's updated_at past that of "new", so the order flips. Without a
  // \title the title is taken from the body text.
  ASSERT_TRUE(update_document_content("old", "\\begin{document}\none two three\n\\end{document}"));
  list = list_documents();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ((*list)[0].word_count, 3u);
  EXPECT_EQ((*list)[0].reading_time_min, 1u);
  EXPECT_EQ((*list)[0].title, "one two three");
  auto got = get_document("old");
  EXPECT_EQ((*got)->word_count, 3u);

  // Iterating ordered_json gives the keys in the order they are written. They are in snake_case,
  // unlike those of the citation records, and content is not among them.
  const auto json = nlohmann::ordered_json((*list)[0]);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "status", "word_count", "reading_time_min", "created_at",
                                            "updated_at"}));
}

// SQLite accepts the text as a time, so the fault appears only on reading. A listing leaves the
// row out and still succeeds, while get_document, asked for that very row, reports the error.
TEST_F(Documents, ARowThatCannotBeReadIsLeftOutOfListings) {
  ASSERT_TRUE(create_document(std::string("good")));
  exec("INSERT INTO stories (id, title, content, created_at, updated_at) VALUES ('bad', 'x', 'y', 'not a time', 5)");
  auto list = list_documents();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"good"}));
  auto got = get_document("bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Query error: Invalid column type Text at index: 6", 0), 0u) << got.error();
}

// Listings take a kept word count instead of counting the content; whoever writes the content
// (an older release, another process, plain SQL), the count shown is the count of what is stored.
TEST_F(Documents, ListingsCountWhatIsStoredWhoeverWroteIt) {
  const std::string saved = "\\begin{document}\none two three four\n\\end{document}";
  const std::string other = "\\begin{document}\nfive six\n\\end{document}";
  struct Case {
    const char* name;
    std::string sql;  // run by another connection after the document was saved through the store
    std::uint32_t words;
  };
  // The first four cases store the other text and expect its 2 words; the last two leave the
  // content alone and expect 4. INSERT OR REPLACE has its own case because SQLite fires no delete
  // triggers for the row it replaces unless recursive triggers are on. Raising rules marks the
  // kept count as outdated, so the planted 999 must be ignored.
  const Case cases[] = {
      {"content updated", "UPDATE stories SET content = '" + other + "' WHERE id = 'doc'", 2},
      {"row replaced",
       "INSERT OR REPLACE INTO stories (id, title, content, created_at, updated_at) VALUES ('doc', 't', '" + other +
           "', 1, 1700000000)",
       2},
      {"deleted and inserted again",
       "DELETE FROM stories WHERE id = 'doc'; INSERT INTO stories (id, title, content, created_at, updated_at) "
       "VALUES ('doc', 't', '" + other + "', 1, 1700000000)",
       2},
      {"renamed and replaced by another",
       "UPDATE stories SET id = 'moved' WHERE id = 'doc'; INSERT INTO stories (id, title, content, created_at, "
       "updated_at) VALUES ('doc', 't', '" + other + "', 1, 1700000000)",
       2},
      {"count made under other rules", "UPDATE story_word_counts SET rules = rules + 1, word_count = 999", 4},
      {"title and times changed only", "UPDATE stories SET title = 'x', updated_at = updated_at + 1", 4},
  };
  ASSERT_TRUE(list_documents());
  for (const Case& c : cases) {
    // Each case starts with no documents, which lets it use the id "doc" again.
    exec("DELETE FROM stories");
    ASSERT_TRUE(create_document(std::string("doc")));
    ASSERT_TRUE(update_document_content("doc", saved));
    // Listing before the SQL runs establishes 4 as the count that could wrongly survive the
    // change.
    ASSERT_EQ(list_documents()->at(0).word_count, 4u);
    exec(c.sql);
    // Search looks at title and content, not the id: "doc" is found inside \begin{document}, so
    // the renamed document turns up as well.
    for (const auto& list : {list_documents(), search_documents("doc")}) {
      ASSERT_TRUE(list) << list.error();
      for (const StorySummary& s : *list) {
        // A renamed document keeps the count of its own content.
        EXPECT_EQ(s.word_count, s.id == "doc" ? c.words : 4u) << c.name << " " << s.id;
        EXPECT_EQ(s.reading_time_min, 1u) << c.name;
      }
      // Two documents are left only after the rename; every other case ends with one.
      EXPECT_EQ(list->size(), scalar("SELECT count(*) FROM stories") == "2" ? 2u : 1u) << c.name;
    }
  }
}

// Documents saved in the same second keep the order in which they were created.
TEST_F(Documents, ListingTiesKeepTheOrderOfCreation) {
  // The four share one updated_at, and their ids are not in alphabetical order: sorting by id
  // would give a, c, m, x.
  for (const char* id : {"m", "c", "x", "a"}) ASSERT_TRUE(create_document(std::string(id)));
  now_ += 5;
  ASSERT_TRUE(create_document(std::string("newest")));
  EXPECT_EQ(ids(*list_documents()), (std::vector<std::string>{"newest", "m", "c", "x", "a"}));
  // The word occurs in the template text that each new document starts with, so all five match.
  EXPECT_EQ(ids(*search_documents("document")), (std::vector<std::string>{"newest", "m", "c", "x", "a"}));
}

// Operations on several threads share the process's one connection one at a time, and between
// operations it holds no lock: another connection can checkpoint the whole journal at once.
TEST_F(Documents, ThreadsShareTheStoreAndLeaveItUnlocked) {
  constexpr int kThreads = 4;
  constexpr int kSaves = 15;
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(create_document("doc" + std::to_string(t)));
  // The first word grows by one letter with each save, and the thread number follows it, so no two
  // texts are equal and the final content shows exactly which save came last.
  auto text = [](int t, int i) {
    return "\\begin{document}\n" + std::string(static_cast<std::size_t>(i + 1), 'w') + " thread " +
           std::to_string(t) + "\n\\end{document}";
  };
  // The threads count failures and the main thread checks them after the joins, because a fatal
  // assertion would leave only the thread's own function and not the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        if (!update_document_content("doc" + std::to_string(t), text(t, i))) ++failures;
        auto list = list_documents();
        // Saves neither add nor remove documents, so each listing must show all of them, even
        // while other threads are writing.
        if (!list || list->size() != kThreads) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    auto doc = get_document("doc" + std::to_string(t));
    ASSERT_TRUE(doc && *doc);
    // Each thread saves only its own document, so the last text is known whatever way the threads
    // interleave.
    EXPECT_EQ((*doc)->content, text(t, kSaves - 1));
  }
  ASSERT_TRUE(search_documents("thread"));
  // The first column of the result is SQLite's busy flag: 0 means the checkpoint ran to the end, 1
  // that a lock held it up. A transaction left open by the store could block it.
  EXPECT_EQ(scalar("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
}

TEST_F(Documents, SearchMatchesTitleOrContentUnderLike) {
  ASSERT_TRUE(create_document(std::string("a")));
  ASSERT_TRUE(update_document_content("a", "\\usepackage{tikz}\n\\begin{document}\nMixed Models\n\\end{document}"));
  // Gives b the later time, so that it comes first when both match.
  now_ += 1;
  ASSERT_TRUE(create_document(std::string("b")));
  ASSERT_TRUE(update_document_content("b", "\\begin{document}\nabcXd 100%\n\\end{document}"));
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // A blank query lists everything. LIKE ignores ASCII case, and % and _ act as wildcards: abc%0
  // matches "abcXd 100", and abc_d takes the X for its underscore. The hit for tikz shows that the
  // preamble is searched too, not only the body.
  const Case cases[] = {
      {"  ", {"b", "a"}},   {"mixed models", {"a"}}, {"tikz", {"a"}},          {"abc%0", {"b"}},
      {"abc_d", {"b"}},     {"abcyd", {}},           {"document", {"b", "a"}},
  };
  for (const Case& c : cases) {
    auto found = search_documents(c.query);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids(*found), c.ids) << '"' << c.query << '"';
  }
}

TEST_F(Documents, MetadataUpdatesAreAllOrNothing) {
  ASSERT_TRUE(create_document(std::string("d")));
  now_ += 5;
  // An empty string is a title like any other and is stored.
  ASSERT_TRUE(update_story_metadata("d", std::string(""), std::string("published")));
  auto r = **get_document("d");
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.status, "published");
  EXPECT_EQ(r.updated_at, now_);

  now_ += 5;
  // The title alone would be accepted; only the status breaks the CHECK. The call must therefore
  // undo the title along with it.
  auto bad = update_story_metadata("d", std::string("New title"), std::string("archived"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to update story status: CHECK constraint failed", 0), 0u) << bad.error();
  r = **get_document("d");
  EXPECT_EQ(r.title, "") << "the title of a failed call is not stored";
  EXPECT_EQ(r.updated_at, now_ - 5);

  // With nothing to change the call succeeds even for an unknown id; once a title is given, the
  // missing document is an error.
  EXPECT_TRUE(update_story_metadata("nobody", std::nullopt, std::nullopt));
  EXPECT_EQ(update_story_metadata("nobody", std::string("t"), std::nullopt).error(), "Story not found: nobody");

  // A content save replaces a title set by hand.
  ASSERT_TRUE(update_story_metadata("d", std::string("By hand"), std::nullopt));
  ASSERT_TRUE(update_document_content("d", "\\title{From Content}"));
  EXPECT_EQ((**get_document("d")).title, "From Content");
}

TEST_F(Documents, DeleteRemovesTheDocumentAndItsRowsOnly) {
  for (const char* id : {"gone", "kept"}) {
    ASSERT_TRUE(create_document(std::string(id)));
    ASSERT_TRUE(set_story_tags(id, {"t"}));
    ASSERT_TRUE(create_story_version(id, "v", "n", "manual"));
    // Both documents use the reference id r, so a delete that went by that id alone would also
    // take the row of "kept". Occurrence ids must differ between documents, hence the prefix.
    StoryReference ref{.id = "r", .source_document_id = "s", .title = "T"};
    StoryCitation cite{.id = std::string("c-") + id, .reference_id = "r", .quote = "q"};
    ASSERT_TRUE(save_document_citation_state(id, "text", "mla", {ref}, {cite}));
  }
  // Each entry is a query cut off after the column that holds the document id; counts adds the
  // value. A table added here also changes the 6 in the check after the delete.
  const char* tables[] = {"stories WHERE id", "story_versions WHERE story_id", "story_tags WHERE story_id",
                          "story_citations WHERE story_id", "story_references WHERE story_id",
                          "story_citation_settings WHERE story_id"};
  auto counts = [&](const char* id) {
    std::vector<std::string> out;
    for (const char* table : tables) out.push_back(scalar(std::string("SELECT count(*) FROM ") + table + " = '" + id + "'"));
    return out;
  };
  const auto kept_before = counts("kept");
  // Equal counts without a zero prove that each table had rows to lose; on empty tables the checks
  // after the delete would pass without testing anything.
  EXPECT_EQ(counts("gone"), kept_before);
  EXPECT_EQ(std::count(kept_before.begin(), kept_before.end(), "0"), 0);
  ASSERT_TRUE(delete_document("gone"));
  EXPECT_EQ(counts("gone"), std::vector<std::string>(6, "0"));
  EXPECT_EQ(counts("kept"), kept_before);
  EXPECT_EQ(delete_document("gone").error(), "Story not found: gone");
}

TEST_F(Documents, AFailedDeleteLeavesTheDocumentWhole) {
  ASSERT_TRUE(create_document(std::string("d")));
  StoryReference ref{.id = "r", .source_document_id = "s", .title = "T"};
  StoryCitation cite{.id = "c", .reference_id = "r", .quote = "q"};
  ASSERT_TRUE(save_document_citation_state("d", "text", "apa", {ref}, {cite}));
  // The trigger blocks only the row in stories. The citation rows checked below stay only if their
  // removal is undone together with the failed delete, or never took place.
  exec("CREATE TRIGGER keep BEFORE DELETE ON stories BEGIN SELECT RAISE(ABORT, 'kept by trigger'); END;");
  auto st = delete_document("d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to delete story: kept by trigger");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_citations"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_references"), "1");
  EXPECT_EQ(scalar("SELECT style FROM story_citation_settings"), "apa");

  // An id without a document loses nothing either.
  exec("DROP TRIGGER keep; INSERT INTO story_citations (id, story_id, reference_id, created_at) "
       "VALUES ('orphan', 'ghost', 'r', 1)");
  // The planted occurrence belongs to an id with no row in stories, so an attempt to delete that
  // document must not sweep it away before reporting the error.
  EXPECT_EQ(delete_document("ghost").error(), "Story not found: ghost");
  EXPECT_EQ(scalar("SELECT count(*) FROM story_citations WHERE story_id = 'ghost'"), "1");
}

}  // namespace
}  // namespace papyrel::stories_db
