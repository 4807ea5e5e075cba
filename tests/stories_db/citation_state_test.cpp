/*
 * Checks how a document's citation state is saved and loaded: its style, its references and the
 * occurrences that cite them. State goes in through save_document_citation_state, which stores the
 * document text in the same call, and comes back through get_document_citation_state. Plain SQL
 * inspects the stored columns and plants rows that a test needs in an unusual form. The fixture
 * creates the document "doc" first, because saving to an unknown id fails. Stored times follow
 * now_, which tests move forward by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "stories_db/citation_state.h"
#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/versions.h"
#include "store_fixture.h"

namespace papyrel::stories_db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The foreign document_id is deliberate: a save must file the row under the document it is called
// for, whatever the record says. updated_at differs from created_at so that swapped columns would
// show.
StoryReference reference(const std::string& id, std::int32_t order, std::int64_t created) {
  StoryReference r;
  r.id = id;
  r.document_id = "someone-else";
  r.source_document_id = "lib-" + id;
  r.title = "Title " + id;
  r.order_index = order;
  r.created_at = created;
  r.updated_at = created + 1;
  return r;
}

// Nothing ties ref to an existing reference. Fields not set here keep the record's defaults, and
// such an occurrence loads back with status "active".
StoryCitation occurrence(const std::string& id, const std::string& ref, std::int64_t created) {
  StoryCitation c;
  c.id = id;
  c.document_id = "someone-else";
  c.reference_id = ref;
  c.quote = "quote " + id;
  c.created_at = created;
  return c;
}

class CitationState : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because create_document writes to the store. A failed ASSERT in
    // SetUp makes googletest skip the test body.
    StoreTest::SetUp();
    ASSERT_TRUE(create_document(std::string("doc")));
  }
};

// "doc" exists without a saved state and "nobody" does not exist at all. Both load successfully
// with the same default, so this call cannot tell a caller whether a document exists.
TEST_F(CitationState, AnUnknownDocumentLoadsAsNumericAndEmpty) {
  for (const char* id : {"doc", "nobody"}) {
    auto state = get_document_citation_state(id);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, (StoryCitationState{"numeric", {}, {}})) << id;
  }
}

TEST_F(CitationState, ASaveReplacesTheWholeStateUnderTheSavedDocument) {
  // The optional fields are filled in too, with differing texts and numbers, so that a column
  // forgotten or swapped on the way in or out breaks the comparison of whole records.
  StoryReference full = reference("r-full", 2, 10);
  full.library_name = "lib";
  full.source_file_path = "/papers/a.pdf";
  full.source_fingerprint = "abc";
  full.authors = {{"Ada Lovelace", "Lovelace", "Ada"}, {"Org", std::nullopt, std::nullopt}};
  full.year = 1843;
  full.doi = "10.1/x";
  full.journal = "J";
  full.volume = "3";
  full.pages = "1-9";
  full.pmid = "123";
  full.pmcid = "PMC9";
  full.mesh_terms = {"Humans"};
  full.metadata_source = "openalex";
  full.match_confidence = 0.75;
  full.metadata_confirmed = true;
  StoryCitation placed = occurrence("c-full", "r-full", 5);
  placed.chunk_id = "lib-1:3";
  placed.byte_start = 10;
  placed.byte_end = 20;
  placed.page_number = 4;
  placed.context_before = "before";
  placed.context_after = "after";
  placed.status = "broken";
  // The list is out of order on purpose. orderIndex sorts first, and the tie at 1 is settled by
  // createdAt, 30 before 40. The second r-0 has the earlier createdAt, 1 against 50, and is
  // dropped all the same: the place in the list decides between repeated ids.
  const std::vector<StoryReference> refs = {full, reference("r-0", 0, 50), reference("r-1b", 1, 40),
                                            reference("r-1a", 1, 30), reference("r-0", 9, 1)};
  // An occurrence may name a reference that is not in the list. c-dangling is given last but loads
  // first, as its createdAt is 1 and that of c-full is 5.
  const std::vector<StoryCitation> occs = {placed, occurrence("c-dangling", "no-such-ref", 1)};
  ASSERT_TRUE(save_document_citation_state("doc", "\\title{Cited}\nx", "ieee", refs, occs));

  auto state = get_document_citation_state("doc");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->style, "ieee");
  std::vector<std::string> order;
  for (const auto& r : state->references) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{"r-0", "r-1a", "r-1b", "r-full"})) << "by orderIndex, then createdAt; "
                                                                                    "the first r-0 wins";
  EXPECT_EQ(state->references[0].order_index, 0);
  StoryReference expected_full = full;
  expected_full.document_id = "doc";
  EXPECT_EQ(state->references[3], expected_full);
  ASSERT_EQ(state->occurrences.size(), 2u);
  EXPECT_EQ(state->occurrences[0].id, "c-dangling");
  EXPECT_EQ(state->occurrences[0].status, "active");
  StoryCitation expected_placed = placed;
  expected_placed.document_id = "doc";
  EXPECT_EQ(state->occurrences[1], expected_placed);

  EXPECT_EQ(rows("SELECT authors_json, mesh_json, metadata_confirmed FROM story_references WHERE id = 'r-full'"),
            (Rows{{R"([{"displayName":"Ada Lovelace","familyName":"Lovelace","givenName":"Ada"},)"
                   R"({"displayName":"Org","familyName":null,"givenName":null}])",
                   R"(["Humans"])", "1"}}));
  // An empty author list is stored as [] but an empty mesh list as SQL NULL, which rows shows as
  // the text NULL.
  EXPECT_EQ(rows("SELECT authors_json, mesh_json FROM story_references WHERE id = 'r-0'"), (Rows{{"[]", "NULL"}}));
  // The same call updates what is derived from the text: the title comes from \title, and even two
  // words make a reading time of one minute.
  EXPECT_EQ(rows("SELECT title, word_count, reading_time_min, updated_at FROM stories"),
            (Rows{{"Cited", "2", "1", std::to_string(now_)}}));

  // Empty lists must clear the rows of the first save, not merge with them. The clock moves so
  // that the settings time can only come from this second save.
  now_ += 7;
  ASSERT_TRUE(save_document_citation_state("doc", "\\title{Cited}\nx", "mla", {}, {}));
  state = get_document_citation_state("doc");
  EXPECT_EQ(*state, (StoryCitationState{"mla", {}, {}}));
  EXPECT_EQ(scalar("SELECT updated_at FROM story_citation_settings"), std::to_string(now_));
}

TEST_F(CitationState, FailedSavesChangeNothing) {
  ASSERT_TRUE(create_document(std::string("other")));
  // Occurrence ids are unique across documents, so this row lets a save of "doc" collide with one
  // that belongs to "other".
  ASSERT_TRUE(save_document_citation_state("other", "o", "apa", {}, {occurrence("taken", "r", 1)}));
  ASSERT_TRUE(save_document_citation_state("doc", "first", "apa", {reference("r", 0, 1)}, {occurrence("c", "r", 1)}));
  const auto before = rows("SELECT * FROM stories ORDER BY id");
  const auto versions = scalar("SELECT count(*) FROM story_versions");
  now_ += 1000;  // an automatic version would be due

  StoryCitation too_large = occurrence("big", "r", 1);
  // This is 2^63, one more than the largest integer SQLite can store, though it fits the unsigned
  // field.
  too_large.byte_end = 9223372036854775808ull;
  struct Case {
    const char* name;
    std::string style;
    std::vector<StoryCitation> occs;
    // Only a prefix is compared, which leaves open how the message for the oversized offset goes
    // on.
    std::string error_prefix;
  };
  // The style cases carry no occurrences, so the style alone makes them fail. Styles are matched
  // exactly, without trimming or folding case.
  const Case cases[] = {
      {"repeated occurrence id", "apa", {occurrence("x", "r", 1), occurrence("x", "r", 2)},
       "Insert citation: UNIQUE constraint failed: story_citations.id"},
      {"id of another document's occurrence", "apa", {occurrence("taken", "r", 1)},
       "Insert citation: UNIQUE constraint failed: story_citations.id"},
      {"offset beyond the signed range", "apa", {too_large}, "Insert citation: "},
      {"capital style", "APA", {}, "Unsupported citation style"},
      {"style with a space", " apa", {}, "Unsupported citation style"},
      {"old style name", "author-year", {}, "Unsupported citation style"},
  };
  for (const Case& c : cases) {
    // Text, reference and time all differ from the stored ones, so a save undone only in part
    // would show as new content, an extra version, or r2 in place of r.
    auto st = save_document_citation_state("doc", "changed", c.style, {reference("r2", 0, 1)}, c.occs);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << st.error();
    EXPECT_EQ(rows("SELECT * FROM stories ORDER BY id"), before) << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM story_versions"), versions) << c.name;
    auto state = get_document_citation_state("doc");
    ASSERT_EQ(state->references.size(), 1u) << c.name;
    EXPECT_EQ(state->references[0].id, "r");
    EXPECT_EQ(state->occurrences.at(0).id, "c");
  }
  // Saving to an unknown document is an error, whereas loading one gives the empty default.
  auto missing = save_document_citation_state("nobody", "x", "apa", {}, {});
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

// Two outcomes are kept apart: a number that does not fit its field drops the whole row, while
// unreadable JSON or a pmid that is not text costs only that field.
TEST_F(CitationState, StoredRowsAreReadByTheColumnRules) {
  ASSERT_TRUE(save_document_citation_state("doc", "t", "apa", {reference("good", 0, 1)}, {occurrence("ok", "good", 1)}));
  // The limits are tested from both sides: page 4294967295 is the largest u32 and loads, one more
  // does not. 2147483648 is one above the i32 range, 4.5 is no integer, and -1 has no unsigned
  // value.
  exec(R"(INSERT INTO story_references (id, story_id, source_document_id, title, authors_json, metadata_confirmed,
            order_index, created_at, updated_at, mesh_json, pmid, publication_year) VALUES
          ('junk-json', 'doc', 's', 't', 'not json', 2, 1, 1, 1, '["a"] x', X'3432', NULL),
          ('trailing', 'doc', 's', 't', '[] x', 0, 2, 1, 1, '[1]', NULL, NULL),
          ('year-out', 'doc', 's', 't', '[]', 0, 3, 1, 1, NULL, NULL, 2147483648),
          ('order-real', 'doc', 's', 't', '[]', 0, 4.5, 1, 1, NULL, NULL, NULL);
          INSERT INTO story_citations (id, story_id, reference_id, byte_start, page_number, created_at) VALUES
          ('negative', 'doc', 'good', -1, NULL, 2),
          ('page-out', 'doc', 'good', NULL, 4294967296, 3),
          ('page-max', 'doc', 'good', NULL, 4294967295, 4);)");
  // The load succeeds although four of the planted rows are left out; nothing in the result
  // reports them.
  auto state = get_document_citation_state("doc");
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> refs;
  for (const auto& r : state->references) refs.push_back(r.id);
  // The checks below rely on this order: index 1 is junk-json and index 2 is trailing.
  EXPECT_EQ(refs, (std::vector<std::string>{"good", "junk-json", "trailing"}));
  EXPECT_TRUE(state->references[1].authors.empty());
  // The stored text begins with a valid list, but the text after it makes the whole value
  // unreadable, so not even "a" is kept.
  EXPECT_TRUE(state->references[1].mesh_terms.empty());
  EXPECT_TRUE(state->references[1].metadata_confirmed) << "a stored 2 is true";
  EXPECT_FALSE(state->references[1].pmid) << "a non-text pmid reads as absent";
  EXPECT_TRUE(state->references[2].authors.empty());
  EXPECT_TRUE(state->references[2].mesh_terms.empty());
  std::vector<std::string> occs;
  for (const auto& c : state->occurrences) occs.push_back(c.id);
  EXPECT_EQ(occs, (std::vector<std::string>{"ok", "page-max"}));
}

}  // namespace
}  // namespace papyrel::stories_db
