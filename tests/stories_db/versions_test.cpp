/*
 * Exercises a document's version history: snapshots asked for by name, automatic ones taken when
 * content is saved, pruning, and restoring. Calls go through the public functions, while SQL on
 * story_versions checks what those do not show and plants rows they would not write. Time is moved
 * by changing now_, which the interval between automatic versions is measured against. Several
 * tests build on ids that grow with each new version, so the highest id is the newest.
 */
#include <gtest/gtest.h>

#include <string>

#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/versions.h"
#include "store_fixture.h"

namespace papyrel::stories_db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class Versions : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(create_document(std::string("doc")));
  }
  // The default condition "1" is true for every row, so count() gives the size of the whole table.
  std::string count(const std::string& where = "1") {
    return scalar("SELECT count(*) FROM story_versions WHERE " + where);
  }
  // The result is unwrapped twice, once for the call and once for the document, so "doc" must
  // exist.
  std::string stored_content() { return (*get_document("doc"))->content; }
};

TEST_F(Versions, NamesAndReasonsAreCheckedBeforeTheStore) {
  const std::string cjk80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xE5\xAD\x97";
    return s;
  }();
  struct Case {
    std::string name;
    std::string reason;
    std::string error;  // empty: accepted
  };
  // White space around a name is removed before it is measured: the third name has 83 characters
  // and passes with 80. The limit counts characters, so 80 of three bytes each pass as well.
  // Reasons must match exactly, and "automatic" and "before-restore" are refused here although
  // saves and restores record versions under them.
  const Case cases[] = {
      {std::string(80, 'n'), "manual", ""},
      {std::string(81, 'n'), "manual", "Version name exceeds 80 characters"},
      {"  " + std::string(80, 'n') + "\n", "manual", ""},
      {cjk80, "manual", ""},
      {cjk80 + "x", "manual", "Version name exceeds 80 characters"},
      {"n", "Manual", "Invalid version reason"},
      {"n", " manual", "Invalid version reason"},
      {"n", "automatic", "Invalid version reason"},
      {"n", "before-restore", "Invalid version reason"},
  };
  for (const Case& c : cases) {
    // The document does not exist, so each call fails. A good name and reason get as far as the
    // store and give "Query returned no rows"; a bad one gives its own message, which proves that
    // it was checked earlier.
    auto id = create_story_version("nobody-checks-this-first", "x", c.name, c.reason);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error.empty() ? "Query returned no rows" : c.error) << c.name << " / " << c.reason;
  }
  auto blank = create_story_version("doc", "x", "   ", "manual");
  ASSERT_TRUE(blank) << blank.error();
  // The calls in the loop stored nothing, so this is the single row in the table and the query
  // needs no condition.
  EXPECT_EQ(scalar("SELECT name FROM story_versions"), "");
}

TEST_F(Versions, DuplicateSnapshotsAreSkippedExceptForManual) {
  auto first = create_story_version("doc", "draft A", "one", "before-ai");
  auto second = create_story_version("doc", "draft A", "two", "before-ai");
  ASSERT_TRUE(first && second);
  // A skipped snapshot is no error: the caller gets the id of the version that already holds the
  // content.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(count(), "1");
  auto switched = create_story_version("doc", "draft A", "mode", "mode-switch");
  EXPECT_EQ(*switched, *first) << "skipped against the newest version whatever its reason";
  auto m1 = create_story_version("doc", "draft A", "m", "manual");
  auto m2 = create_story_version("doc", "draft A", "m", "manual");
  EXPECT_NE(*m1, *m2);
  // One row from the first call and two from the manual ones, which are stored even when nothing
  // has changed.
  EXPECT_EQ(count(), "3");
  auto after_manual = create_story_version("doc", "draft A", "x", "mode-switch");
  // The first version holds the same draft, but the comparison is with the newest one, so the id
  // returned is that of m2.
  EXPECT_EQ(*after_manual, *m2);
  auto changed = create_story_version("doc", "draft B", "x", "mode-switch");
  EXPECT_GT(*changed, *m2);

  auto payload = get_document_version("doc", *changed);
  ASSERT_TRUE(payload) << payload.error();
  // The content is the draft passed in, while title, status and citations come from the stored
  // document.
  EXPECT_EQ(payload->content, "draft B");
  EXPECT_EQ(payload->title, "Untitled");
  EXPECT_EQ(payload->status, "draft");
  EXPECT_EQ(stored_content(), kNewDocumentTemplate) << "the document itself is not changed";
  // Compares the stored JSON as text, so the names and the order of its fields are fixed too.
  EXPECT_EQ(scalar("SELECT payload FROM story_versions WHERE id = " + std::to_string(*changed)),
            R"({"content":"draft B","title":"Untitled","status":"draft",)"
            R"("citations":{"style":"numeric","references":[],"occurrences":[]}})");
}

// An automatic version holds the content that a save is about to replace, and is taken when the
// content differs and at least 300 s have passed since the last automatic one. Here the template
// is kept at 0 s, the save at 299 s keeps nothing, and the one at 300 s keeps "v2". "v1" was
// replaced during the wait and so appears in no version.
TEST_F(Versions, AutomaticVersionsFollowTheInterval) {
  ASSERT_TRUE(update_document_content("doc", "v1"));  // changed: the template is kept as version 1
  EXPECT_EQ(count("reason = 'automatic'"), "1");
  auto first = get_document_version("doc", std::stoll(scalar("SELECT max(id) FROM story_versions")));
  EXPECT_EQ(first->content, kNewDocumentTemplate) << "the state before the save";

  ASSERT_TRUE(update_document_content("doc", "v1"));  // unchanged
  now_ += 299;
  ASSERT_TRUE(update_document_content("doc", "v2"));  // too soon
  EXPECT_EQ(count("reason = 'automatic'"), "1");
  ASSERT_TRUE(create_story_version("doc", "m", "m", "manual"));  // other reasons play no part
  now_ += 1;
  ASSERT_TRUE(update_document_content("doc", "v3"));  // 300 s after the last automatic one
  EXPECT_EQ(count("reason = 'automatic'"), "2");
  EXPECT_EQ(get_document_version("doc", std::stoll(scalar("SELECT max(id) FROM story_versions")))->content, "v2");

  now_ -= 1000;  // a clock set back records a version
  // The last automatic version now lies in the future. It must not block new ones until the clock
  // has caught up.
  ASSERT_TRUE(update_document_content("doc", "v4"));
  EXPECT_EQ(count("reason = 'automatic'"), "3");

  // A citation save that changes only the citation state records none.
  now_ += 5000;
  // The interval has long passed and the content given equals the stored one, so the unchanged
  // content is what holds a version back.
  ASSERT_TRUE(save_document_citation_state("doc", "v4", "apa", {}, {}));
  EXPECT_EQ(count("reason = 'automatic'"), "3");
}

TEST_F(Versions, AutomaticVersionsArePrunedToTheNewest200) {
  // The automatic rows of "doc" get ids 1 to 205, with times that rise in step. The two other rows
  // are as old as the oldest of them, and show that pruning spares other reasons and other
  // documents.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205)
          INSERT INTO story_versions (story_id, name, reason, created_at, payload)
          SELECT 'doc', '', 'automatic', i, '{}' FROM n;
          INSERT INTO story_versions (story_id, name, reason, created_at, payload) VALUES
            ('doc', 'keep', 'before-ai', 1, '{}'), ('other', '', 'automatic', 1, '{}');)");
  ASSERT_TRUE(create_story_version("doc", "x", "m", "manual"));
  EXPECT_EQ(count("story_id = 'doc' AND reason = 'automatic'"), "200");
  // Storing a manual version also prunes: 205 less 200 leaves five to remove, ids 1 to 5.
  EXPECT_EQ(scalar("SELECT min(id) FROM story_versions WHERE story_id = 'doc' AND reason = 'automatic'"), "6");
  EXPECT_EQ(count("reason <> 'automatic'"), "2");
  EXPECT_EQ(count("story_id = 'other'"), "1");
  ASSERT_TRUE(update_document_content("doc", "changed"));
  EXPECT_EQ(count("story_id = 'doc' AND reason = 'automatic'"), "200");
  // The save adds one automatic version, so the oldest one left, id 6, goes.
  EXPECT_EQ(scalar("SELECT min(id) FROM story_versions WHERE story_id = 'doc' AND reason = 'automatic'"), "7");
}

// The old state differs from the current one in content, title, citation style, references and
// status, so that each can be seen to come back or to stay. The version is taken while the status
// is still "draft".
TEST_F(Versions, RestoreWritesTheVersionBackAfterKeepingTheCurrentState) {
  StoryReference ref{.id = "r", .source_document_id = "s", .title = "Old ref"};
  ASSERT_TRUE(save_document_citation_state("doc", "\\title{Old}\nold words", "harvard", {ref}, {}));
  auto old_id = create_story_version("doc", "\\title{Old}\nold words", "before edit", "manual");
  ASSERT_TRUE(old_id);
  ASSERT_TRUE(update_story_metadata("doc", std::string("Hand title"), std::string("published")));
  now_ += 400;
  ASSERT_TRUE(save_document_citation_state("doc", "\\title{New}\nnew", "ieee", {}, {}));
  ASSERT_TRUE(update_story_metadata("doc", std::nullopt, std::string("unlisted")));
  // Counted after the second citation save, which may have added an automatic version of its own.
  const auto versions_before = count();

  // The third argument is the content the caller believes is current. If the stored content
  // differs, nothing is written, not even the copy of the current state.
  auto stale = restore_document_version("doc", *old_id, "something else");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Document changed; reopen history before restoring");
  EXPECT_EQ(count(), versions_before);
  EXPECT_EQ(stored_content(), "\\title{New}\nnew");

  auto restored = restore_document_version("doc", *old_id, "\\title{New}\nnew");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->content, "\\title{Old}\nold words");
  EXPECT_EQ(restored->status, "unlisted") << "a restore shows and keeps the current status";
  auto doc = **get_document("doc");
  EXPECT_EQ(doc.content, "\\title{Old}\nold words");
  EXPECT_EQ(doc.title, "Old");
  EXPECT_EQ(doc.status, "unlisted");
  auto state = get_document_citation_state("doc");
  EXPECT_EQ(state->style, "harvard");
  ASSERT_EQ(state->references.size(), 1u);
  EXPECT_EQ(state->references[0].title, "Old ref");

  auto list = list_document_versions("doc");
  ASSERT_TRUE(list);
  // The list runs from newest to oldest, so the copy made by the restore is in front. It holds the
  // replaced content together with its citations, which lets the restore itself be undone.
  EXPECT_EQ(list->front().reason, "before-restore");
  EXPECT_EQ(list->front().name, "");
  auto kept = get_document_version("doc", list->front().id);
  EXPECT_EQ(kept->content, "\\title{New}\nnew");
  EXPECT_EQ(kept->citations.style, "ieee");
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_GT((*list)[i - 1].id, (*list)[i].id);
}

TEST_F(Versions, RestoreRefusals) {
  auto own = create_story_version("doc", "x", "n", "manual");
  ASSERT_TRUE(create_document(std::string("other")));
  auto foreign = create_story_version("other", "y", "n", "manual");
  // Both rows are written by SQL to get payloads that cannot be restored: one with an unknown
  // citation style, one with no citations at all.
  exec("INSERT INTO story_versions (story_id, name, reason, created_at, payload) VALUES ('doc', '', 'manual', 1, "
       R"('{"content":"c","title":"t","status":"draft","citations":{"style":"author-year","references":[],"occurrences":[]}}'),)"
       R"(('doc', '', 'manual', 1, '{"content":"c","title":"t","status":"draft"}'))");
  // The two rows were inserted last and in this order, so the highest id is the second row and the
  // one below it the first.
  const std::int64_t bad_style = std::stoll(scalar("SELECT max(id) - 1 FROM story_versions"));
  const std::int64_t no_citations = bad_style + 1;
  const std::string current(kNewDocumentTemplate);
  const auto before = count();
  struct Case {
    std::int64_t version;
    std::string error;
  };
  // The content passed is the current one in each case, so the version itself is what gets
  // refused. Column 44 is the closing brace of the 44-character payload, where the parser finds
  // the field still absent.
  const Case cases[] = {
      {*foreign, "Query returned no rows"},
      {999999, "Query returned no rows"},
      {bad_style, "Invalid citation style in version"},
      {no_citations, "missing field `citations` at line 1 column 44"},
  };
  for (const Case& c : cases) {
    auto r = restore_document_version("doc", c.version, current);
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error(), c.error);
    // The copy of the current state must not stay behind when a restore fails.
    EXPECT_EQ(count(), before);
    EXPECT_EQ(stored_content(), current);
  }
  // A version is found only under its own document; an id that exists under another counts as
  // absent.
  EXPECT_EQ(get_document_version("doc", *foreign).error(), "Query returned no rows");
  EXPECT_EQ(get_document_version("other", *own).error(), "Query returned no rows");
  EXPECT_EQ(restore_document_version("nobody", *own, "").error(), "Query returned no rows");
  EXPECT_TRUE(list_document_versions("nobody")->empty());
}

}  // namespace
}  // namespace papyrel::stories_db
