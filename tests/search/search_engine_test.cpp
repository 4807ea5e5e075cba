// Semantic, hybrid, cross-library and batch search over small stores built by the tests.
#include <cstdlib>

#include <gtest/gtest.h>

#include "search/cross_library_search.h"
#include "search/hybrid_search.h"
#include "search/keyword_batch.h"
#include "search/semantic_search.h"
#include "search/warmup.h"
#include "support/search_fixtures.h"
#include "store/search/candidate_cache.h"

namespace papyrel::search {
namespace {

using search_testing::ids_of;
using search_testing::make_chunk;
using search_testing::unit_vector;
using store::VectorChunk;

using search_testing::ScopedEnv;

// A chunk whose embedding has cosine `cos` with the query unit_vector(0).
VectorChunk scored_chunk(std::string id, float cos, std::string content = "text") {
  // The vector has length one because the second component takes up what `cos` leaves: 0.6 gives
  // (0.6, 0.8, 0, ...). Its dot product with the query is then exactly the first component. `cos`
  // has to stay within -1 and 1, or the square root becomes NaN.
  std::vector<float> e(8, 0.0f);
  e[0] = cos;
  e[1] = std::sqrt(1.0f - cos * cos);
  return make_chunk(std::move(id), "doc", std::move(content), 1, 0, e);
}

class SearchEngineTest : public search_testing::LibraryFixture {
 protected:
  // Dereferences the lookup without a check, so the library must already be registered, normally
  // by `add_library` earlier in the same test.
  store::LibraryHandle handle(const std::string& name) { return *store::find_library(name); }
  const std::vector<float> q_ = unit_vector(0);
};

// ---- semantic search -------------------------------------------------------------------------

TEST_F(SearchEngineTest, SemanticInMemoryBestFirstWithFinishedRecords) {
  // Rows are stored out of score order, so the expected b, d, c (0.9, 0.7, 0.5) can only come from
  // ranking; a, at 0.2, falls outside the top three.
  add_library("default", {scored_chunk("a", 0.2f), scored_chunk("b", 0.9f), scored_chunk("c", 0.5f),
                          scored_chunk("d", 0.7f, "hyphen-\nated words")});
  auto lib = store::default_library();
  auto top = semantic_search_library(lib, q_, 3);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(ids_of(*top), (std::vector<std::string>{"b", "d", "c"}));
  // The search itself loaded the store into memory; nothing here called `ensure_loaded` first.
  EXPECT_FALSE(lib.is_disk_only());
  for (const auto& c : *top) {
    EXPECT_TRUE(c.formatted_segments);
    EXPECT_EQ(c.embedding.size(), 8u);
  }
  EXPECT_EQ((*top)[1].content, "hyphenated words");  // cleaned, not the stored text
  // A limit above the row count returns every row, and a limit of zero is a successful empty
  // answer, not an error.
  EXPECT_EQ(semantic_search_library(lib, q_, 100)->size(), 4u);
  EXPECT_TRUE(semantic_search_library(lib, q_, 0)->empty());
}

// Equal scores keep the order of the store's rows, in memory as on disk.
TEST_F(SearchEngineTest, SemanticTiesKeepRowOrderAndOddEmbeddingsScoreZero) {
  // The tied ids are deliberately not in alphabetical order, so a tie-break by id would give x1
  // first and fail. "short" has one float against a query of eight; multiplying just the common
  // prefix would score it 1.0 and put it ahead of the 0.5 rows.
  std::vector<VectorChunk> chunks = {scored_chunk("x3", 0.5f), scored_chunk("x1", 0.5f), scored_chunk("x2", 0.5f),
                                     make_chunk("empty", "doc", "t"), make_chunk("short", "doc", "t", 1, 0, {1.0f})};
  const auto path = add_library("default", chunks);
  auto lib = store::default_library();
  ASSERT_TRUE(store::ensure_loaded(lib));
  auto all = semantic_search_library(lib, q_, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  auto ids = ids_of(*all);
  // Only the first three places are fixed. The two odd chunks must be present, but their order
  // between themselves is left open.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"x3", "x1", "x2"}));
  // With a limit of two and three equal scores, the first two rows read stay in the list and x2
  // cannot displace them.
  auto on_disk = semantic_search_sqlite(path, q_, 2, std::nullopt);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(ids_of(*on_disk), (std::vector<std::string>{"x3", "x1"}));
}

// Covers the disk scan twice: called directly on the store file, then reached through a library
// handle that is too large to be held in memory. Both must give the same ranking.
TEST_F(SearchEngineTest, SemanticOnDiskKeepsTheBoundedList) {
  auto path = add_library("lib", {scored_chunk("r1", 0.5f), scored_chunk("r2", 0.7f), scored_chunk("r3", 0.6f),
                                  scored_chunk("r4", 0.6f)});
  auto top = semantic_search_sqlite(path, q_, 2, std::nullopt);
  ASSERT_TRUE(top) << top.error();
  // r3 replaces r1; r4 only equals the lowest kept score and does not enter.
  EXPECT_EQ(ids_of(*top), (std::vector<std::string>{"r2", "r3"}));
  EXPECT_TRUE((*top)[0].formatted_segments);
  // The last argument bounds how many rows are read, not how many are returned: only r1 and r2 are
  // seen, so r1 (0.5) is in the answer although r3 (0.6) would beat it.
  EXPECT_EQ(ids_of(*semantic_search_sqlite(path, q_, 10, 2)), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_TRUE(semantic_search_sqlite(dir_ / "gone.sqlite", q_, 5, std::nullopt)->empty());

  // Four chunks exceed this limit of two, which makes the library disk-only. The variable has to
  // be set before the first search, since that is when the load decision is taken.
  ScopedEnv small("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "2");
  auto lib = handle("lib");
  auto via_library = semantic_search_library(lib, q_, 2);
  ASSERT_TRUE(via_library);
  EXPECT_TRUE(lib.is_disk_only());
  EXPECT_EQ(ids_of(*via_library), (std::vector<std::string>{"r2", "r3"}));
  // A disk-only library keeps no chunks to answer from, so deleting the file leaves nothing to
  // rank.
  std::filesystem::remove(path);
  EXPECT_TRUE(semantic_search_library(lib, q_, 2)->empty());  // a removed store is no error
}

// No library is added here, yet `default_library()` still returns a handle that can be searched.
TEST_F(SearchEngineTest, SemanticWithoutDefaultLibraryIsEmpty) {
  auto r = semantic_search_library(store::default_library(), q_, 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// ---- hybrid search of one library ----------------------------------------------------------

TEST(HybridConstants, CandidateDepth) {
  // The depth has a floor of 48 and a ceiling of 800. The largest 64-bit value must land on the
  // ceiling as well, so the calculation may not wrap around to a small number.
  EXPECT_EQ(hybrid_candidate_depth(0), 48u);
  EXPECT_EQ(hybrid_candidate_depth(10), 50u);
  EXPECT_EQ(hybrid_candidate_depth(200), 800u);
  EXPECT_EQ(hybrid_candidate_depth(UINT64_MAX), 800u);
}

// k2 has the best vector (cosine 1) but lacks the word "graph". While there are keyword
// candidates, they alone form the answer: two results come back, and k2 is not used to fill the
// limit of ten.
TEST_F(SearchEngineTest, HybridKeywordCandidatesRefinedAndFinished) {
  auto path = add_library("lib", {make_chunk("k1", "doc", "we train a graph network", 1, 0, unit_vector(1)),
                                  make_chunk("k2", "doc", "nothing relevant here", 2, 0, unit_vector(0)),
                                  make_chunk("k3", "doc", "graph theory basics", 3, 0, unit_vector(2))});
  add_full_text(path, "doc", "Intro. we train a graph network and more");
  auto lib = handle("lib");
  ASSERT_TRUE(store::ensure_loaded(lib));
  auto r = hybrid_search_library(lib, q_, "graph", 10, true, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 2u);
  for (const auto& c : *r) {
    EXPECT_TRUE(c.formatted_segments);
    EXPECT_FALSE(c.file_path);
  }
  // A blank query is empty even though an embedding is supplied; the ranking by meaning is kept
  // for queries that have words but no match.
  EXPECT_TRUE(hybrid_search_library(lib, q_, "   ", 10, true, std::nullopt)->empty());
  // No candidate: with an embedding the answer is the ranking by meaning, as on disk; without one
  // it is empty.
  auto by_meaning = hybrid_search_library(lib, q_, "zebra", 3, true, std::nullopt);
  ASSERT_TRUE(by_meaning) << by_meaning.error();
  EXPECT_EQ(ids_of(*by_meaning), ids_of(*semantic_search_library(lib, q_, 3)));
  // k2 is the only chunk pointing the same way as the query, so it must take the single place.
  EXPECT_EQ(ids_of(*hybrid_search_library(lib, q_, "zebra", 1, true, std::nullopt)), std::vector<std::string>{"k2"});
  EXPECT_TRUE(hybrid_search_library(lib, std::nullopt, "zebra", 10, true, std::nullopt)->empty());
}

TEST_F(SearchEngineTest, HybridContextFetchedFromFullText) {
  auto chunk = make_chunk("k1", "doc", "graph network", 1, 0, unit_vector(1));
  // Offsets are half-open positions in the full text: "Intro abc " is 10 characters and "graph
  // network" is 13, giving 10 to 23. The context is cut around this range, so changing the text
  // means recomputing both numbers.
  chunk.start_index = 10;
  chunk.end_index = 23;
  auto path = add_library("lib", {chunk});
  add_full_text(path, "doc", "Intro abc graph network xyz tail");
  auto lib = handle("lib");
  ASSERT_TRUE(store::ensure_loaded(lib));
  auto r = hybrid_search_library(lib, std::nullopt, "graph", 10, true, std::nullopt);
  // The size is asserted before `(*r)[0]` is read, and the conditional calls `error()` only when
  // the result holds one.
  ASSERT_TRUE(r && r->size() == 1) << (r ? "" : r.error());
  // Spaces do not count towards the five: r, o, a, b, c before, and x, y, z, t, a after. The space
  // next to the chunk is dropped from the end of the first part but kept at the start of the
  // second.
  EXPECT_EQ((*r)[0].context_before, "ro abc");  // five visible characters, cleaned
  EXPECT_EQ((*r)[0].context_after, " xyz ta");
}

TEST_F(SearchEngineTest, HybridDiskFallsBackToVectorsOnlyWithAnEmbedding) {
  add_library("lib", {scored_chunk("v1", 0.3f, "alpha"), scored_chunk("v2", 0.8f, "beta")});
  // Two chunks against a limit of one make the library disk-only, so the hybrid search works from
  // the `disk_source` passed as its last argument.
  ScopedEnv small("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1");
  auto lib = handle("lib");
  ASSERT_TRUE(store::ensure_loaded(lib));
  ASSERT_TRUE(lib.is_disk_only());
  auto disk = disk_source(lib);
  ASSERT_TRUE(disk);
  auto fallback = hybrid_search_library(lib, q_, "zebra", 10, true, disk);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(ids_of(*fallback), (std::vector<std::string>{"v2", "v1"}));
  // Same query and same source, but without an embedding there is nothing to rank by, so no
  // keyword match means no result.
  EXPECT_TRUE(hybrid_search_library(lib, std::nullopt, "zebra", 10, true, disk)->empty());
  auto keyword = hybrid_search_library(lib, q_, "beta", 10, true, disk);
  ASSERT_TRUE(keyword);
  EXPECT_EQ(ids_of(*keyword), std::vector<std::string>{"v2"});
  // Candidates carry their stored vector, as those of a library in memory do.
  EXPECT_EQ((*keyword)[0].embedding, scored_chunk("v2", 0.8f, "beta").embedding);
}

// A long query with an embedding scores a small library in full: a chunk that is no strict
// keyword candidate (the term inside a longer word) joins with its hybrid score and ranks first.
TEST_F(SearchEngineTest, HybridFullScoringOfSmallLibraries) {
  const std::string term = "nanostructuredmaterial";  // 22 bytes: a long query
  // "plural" contains the term only with a trailing s, so strict matching rejects it; its vector
  // equals the query, while that of "exact" is at right angles to it.
  add_library("lib", {make_chunk("exact", "doc", "a " + term + " here", 1, 0, unit_vector(3)),
                      make_chunk("plural", "doc", "many " + term + "s", 2, 0, unit_vector(0))});
  auto lib = handle("lib");
  ASSERT_TRUE(store::ensure_loaded(lib));
  auto with_meaning = hybrid_search_library(lib, q_, term, 10, true, std::nullopt);
  ASSERT_TRUE(with_meaning);
  EXPECT_EQ(ids_of(*with_meaning), (std::vector<std::string>{"plural", "exact"}));
  // The full scoring depends on the embedding: without one, the same long query returns only the
  // strict match.
  auto keyword_only = hybrid_search_library(lib, std::nullopt, term, 10, true, std::nullopt);
  EXPECT_EQ(ids_of(*keyword_only), std::vector<std::string>{"exact"});
  // `at` throws for an absent id, so this relies on the library having been loaded above. The
  // expected value is 0.1 for the phrase, 0.3 times a keyword share of 1, and 0.7 times a cosine
  // of 1.
  float plural_score = hybrid_score_chunk(q_, lib.cache->chunks.at("plural"),
                                          *store::search::build_keyword_query(term, true, 10),
                                          store::search::HitPatterns{});
  EXPECT_FLOAT_EQ(plural_score, 0.1f + 0.3f + 0.7f);
}

// With w as the share of query terms found, the score is 0.3 w + 0.7 cos, plus 0.1 when the whole
// phrase occurs. When the cosine is 0, w counts in full and is not scaled by 0.3. "graph only"
// finds one term of three, so it scores 1/3 at cosine 0 and 0.1 + 0.7 = 0.8 at cosine 1.
TEST(HybridScore, Formula) {
  namespace vs = store::search;
  auto q = unit_vector(0);
  auto kq = *vs::build_keyword_query("graph neural nets", false, 10);
  // The patterns are built from the same keyword query that is passed to the scorer, so the two
  // always describe the same terms.
  auto p = vs::build_hit_patterns(kq.joined, kq.terms.size(), kq.exact_term, kq.allow_partial);
  struct Case {
    std::string content;
    std::vector<float> embedding;
    float want;
  } cases[] = {
      {"graph neural nets", unit_vector(0), 0.1f + 0.3f + 0.7f},    // phrase, cos 1
      {"graph neural nets", unit_vector(4), 0.1f + 1.0f},           // phrase, cos 0 -> w
      {"nets of graph and neural", unit_vector(4), 1.0f},           // all terms, no phrase
      {"graph only", unit_vector(4), 1.0f / 3.0f},
      {"graph only", unit_vector(0), 0.3f * (1.0f / 3.0f) + 0.7f},
  };
  for (const auto& c : cases) {
    auto chunk = make_chunk("c", "d", c.content, 1, 0, c.embedding);
    EXPECT_FLOAT_EQ(hybrid_score_chunk(q, chunk, kq, p), c.want) << c.content;
  }
}

// ---- cross-library search ------------------------------------------------------------------

TEST(CrossLibrary, PerLibraryBudget) {
  // Several libraries are asked for more than `top_k` each, up to 400. With one library or none
  // the value passes through unchanged, even at 1000. The maximum value checks that enlarging it
  // does not overflow before the cap applies.
  EXPECT_EQ(per_library_top_k(3, 2), 6u);
  EXPECT_EQ(per_library_top_k(300, 2), 400u);
  EXPECT_EQ(per_library_top_k(1000, 1), 1000u);
  EXPECT_EQ(per_library_top_k(500, 0), 500u);
  EXPECT_EQ(per_library_top_k(UINT64_MAX, 3), 400u);
}

TEST(CrossLibrary, RoundRobinMerge) {
  auto list = [](std::initializer_list<const char*> ids) {
    std::vector<VectorChunk> out;
    for (auto id : ids) out.push_back(make_chunk(id, "d", "t"));
    return out;
  };
  // Each round takes one hit per library in the order of `names`. With a = a1, a2, a3 and b = b1,
  // round one gives a1, b1 and round two gives a2; a limit of 3 stops there, while 10 goes on to
  // a3. A repeated name must not repeat its hits, a name without an entry is skipped, and an empty
  // list gives up its turn to the next library.
  struct Case {
    std::vector<std::string> names;
    HitsByLibrary hits;
    std::uint64_t top_k;
    std::vector<std::string> want;
  } cases[] = {
      {{"a", "b"}, {{"a", list({"a1", "a2", "a3"})}, {"b", list({"b1"})}}, 3, {"a1", "b1", "a2"}},
      {{"a", "b"}, {{"a", list({"a1", "a2", "a3"})}, {"b", list({"b1"})}}, 10, {"a1", "b1", "a2", "a3"}},
      {{"a", "b", "c"}, {{"a", list({"a1"})}, {"b", list({"b1"})}, {"c", list({"c1"})}}, 1, {"a1"}},
      {{"a", "a"}, {{"a", list({"a1", "a2"})}}, 10, {"a1", "a2"}},
      {{"a", "b"}, {{"a", list({"a1"})}, {"b", list({"b1"})}}, 0, {}},
      {{"x", "b"}, {{"b", list({"b1", "b2"})}}, 5, {"b1", "b2"}},
      {{"a", "b", "c"}, {{"a", list({})}, {"b", list({"b1", "b2"})}, {"c", list({"c1"})}}, 4, {"b1", "c1", "b2"}},
  };
  for (auto& c : cases) EXPECT_EQ(ids_of(merge_round_robin(c.names, c.hits, c.top_k)), c.want);
}

// A key maps to one lock object for as long as someone holds it, which is what lets concurrent
// searches for the same key wait on each other.
TEST(CrossLibrary, FlightLocksAreSharedWhileHeld) {
  auto a = candidate_flight_lock("store:key");
  auto b = candidate_flight_lock("store:key");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), candidate_flight_lock("store:other").get());
  a.reset();
  b.reset();
  // After both holders let go, only a usable lock is required. Comparing addresses would prove
  // nothing, because a new object may reuse the old memory.
  auto c = candidate_flight_lock("store:key");
  EXPECT_TRUE(c);
}

TEST_F(SearchEngineTest, KeywordOnlyAcrossLibrariesInterleavesAndRefusesUnknownNames) {
  // Library a alone could fill the limit of three. The single hit of b must still come second,
  // after the first hit of a.
  add_library("a", {make_chunk("a1", "da", "model one", 1), make_chunk("a2", "da", "model two", 2),
                    make_chunk("a3", "da", "model three", 3)});
  add_library("b", {make_chunk("b1", "db", "model four", 1)});
  auto r = search_across_libraries_keyword_only("model", 3, {"a", "b"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[1].id, "b1");
  // Only the document is checked for the hits of a, so the test does not depend on how its three
  // similar chunks rank among themselves.
  EXPECT_EQ((*r)[0].document_id, "da");
  EXPECT_EQ((*r)[2].document_id, "da");
  // A library that exists nowhere is an error naming it (an empty answer would read as no hits);
  // so is a name no library may take.
  EXPECT_EQ(search_across_libraries_keyword_only("model", 3, {"a", "missing", "b"}).error(),
            "Library 'missing' does not exist");
  EXPECT_EQ(search_across_libraries_keyword_only("model", 3, {".."}).error(), "Invalid library name for path: ..");
  // A zero limit with valid names succeeds with an empty list, unlike the two refused names above.
  EXPECT_TRUE(search_across_libraries_keyword_only("model", 0, {"a", "b"})->empty());
}

TEST_F(SearchEngineTest, FailingLibraryFailsTheWholeSearch) {
  add_library("a", {make_chunk("a1", "da", "model one")});
  auto bad = add_library("b", {make_chunk("b1", "db", "model two")});
  add_library("c", {make_chunk("c1", "dc", "model three")});
  // The new table has nothing but an id column, so reading the chunks of b fails while its file
  // and registration stay in place.
  search_testing::exec_sql(bad, "DROP TABLE vector_chunks; CREATE TABLE vector_chunks (id TEXT)");
  auto r = search_across_libraries_keyword_only("model", 5, {"a", "b", "c"});
  EXPECT_FALSE(r);
  // Libraries are searched in the order given and the first failure ends the search. The empty
  // cache of c shows that its turn never came, and the hits already found in a are not returned as
  // a partial answer.
  auto c = handle("c");
  EXPECT_TRUE(c.cache->chunks.empty());  // the third library was not searched
}

TEST_F(SearchEngineTest, HybridWorkerUsesTheCandidateCacheOnlyWhenStrict) {
  auto path = add_library("lib", {make_chunk("m1", "doc", "a model here", 1, 0, unit_vector(1)),
                                  make_chunk("m2", "doc", "model again", 2, 0, unit_vector(2))});
  // Looks in the store file itself, so it sees whether the worker created the table regardless of
  // what is in memory. `COUNT(*)` yields one row even for no match, and `step` must run before the
  // column is read.
  auto has_cache_table = [&] {
    auto db = store::open_db(path);
    auto stmt = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'retrieval_candidate_cache'");
    stmt->step();
    return stmt->column_int64(0) > 0;
  };
  // The final `false` turns strict matching off. This has to run before the strict calls, since
  // the table stays in the file once it has been created.
  auto loose = hybrid_library_worker("lib", handle("lib"), q_, "model", 10, 10, false);
  ASSERT_TRUE(loose);
  EXPECT_FALSE(has_cache_table());
  {
    // The switch is recognised despite the capital letter and surrounding spaces, and it keeps
    // even a strict search from creating the table.
    ScopedEnv off("PAPYREL_PER_LIBRARY_CANDIDATE_CACHE", " Off ");
    ASSERT_TRUE(hybrid_library_worker("lib", handle("lib"), q_, "model", 10, 10, true));
    EXPECT_FALSE(has_cache_table());
  }

  // With the switch out of scope, this strict search creates the table and fills the entry that
  // the second search will use.
  auto first = hybrid_library_worker("lib", handle("lib"), q_, "model", 10, 10, true);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(has_cache_table());
  // Change the cached chunk's text behind the cache's back without a generation bump: a cache hit
  // reads the row again, so the answer shows the new text and comes without loading the library.
  search_testing::exec_sql(path, "UPDATE vector_chunks SET content = 'a model, changed' WHERE id = 'm1'");
  // Drops the chunks held in memory, so the second answer can only come from the store file. The
  // database is then initialised again before the library is looked up.
  store::reset_library_state_for_tests();
  ASSERT_TRUE(store::init_vector_db(dir_ / "vector_db.sqlite"));
  auto fresh = handle("lib");
  // The query differs from the first in case and trailing space but must find the same cache
  // entry, so the key is built from a normalised form.
  auto second = hybrid_library_worker("lib", fresh, q_, "MODEL ", 10, 10, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ids_of(second->second), ids_of(first->second));
  EXPECT_TRUE(fresh.cache->chunks.empty());
  bool changed = false;
  for (const auto& c : second->second) {
    changed = changed || c.content == "a model, changed";
    // Hits answered from the cache come back without their vectors, unlike hybrid results from a
    // loaded library or a disk source.
    EXPECT_TRUE(c.embedding.empty());
    EXPECT_TRUE(c.formatted_segments);
  }
  EXPECT_TRUE(changed);
}

// ---- keyword batch ---------------------------------------------------------------------------

TEST_F(SearchEngineTest, KeywordBatchOverMemoryAndDiskLibraries) {
  add_library("mem", {make_chunk("m1", "dm", "graph model", 1, 0, unit_vector(1)),
                      make_chunk("m2", "dm", "graph theory", 2, 0, unit_vector(1))});
  auto disk_path = add_library("disk", {make_chunk("d1", "dd", "graph  model", 1, 0, unit_vector(1)),
                                        make_chunk("d2", "dd", "plain", 1, 1, unit_vector(1)),
                                        make_chunk("d3", "dd", "model of graph", 2, 0, unit_vector(1))});
  // The import flag makes this library disk-only when it is opened, whatever its size, so one
  // batch covers both the memory path and the disk path.
  search_testing::exec_sql(disk_path,
                           "INSERT OR REPLACE INTO library_kv (key, value) VALUES ('folder_import_in_progress', '1')");
  auto lists = keyword_batch({"graph", "model", "zebra"}, 3, {"mem", "disk"}, true);
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 3u);
  // Four chunks contain "graph", two in each library. Merging in turns with a limit of three gives
  // mem, disk, mem, which is why the first two documents are dm and dd.
  const auto& graph = (*lists)[0];
  ASSERT_EQ(graph.size(), 3u);
  EXPECT_EQ(graph[0].document_id, "dm");
  EXPECT_EQ(graph[1].document_id, "dd");
  // Memory and disk records are finished alike.
  EXPECT_TRUE(graph[0].formatted_segments);
  EXPECT_TRUE(graph[1].formatted_segments);
  // The double space stays in the text: finishing a record does not collapse spaces inside a line.
  EXPECT_EQ(graph[1].content, "graph  model");
  // All chunks were stored with a vector, so an empty one here means the batch leaves it out for
  // both kinds of library.
  for (const auto& list : *lists)
    for (const auto& c : list) EXPECT_TRUE(c.embedding.empty());
  // A query without hits keeps an empty list in its place, so results can be matched to queries by
  // position. No queries at all give no lists.
  EXPECT_TRUE((*lists)[2].empty());
  EXPECT_TRUE(keyword_batch({}, 3, {"mem"}, true)->empty());
}


}  // namespace
}  // namespace papyrel::search

#include "search/search_actions.h"

namespace papyrel::search {
namespace {

// In these commands a missing library argument and an empty list differ: `std::nullopt` lets the
// command choose the libraries, while an empty list means searching none.
class SearchCommandTest : public search_testing::LibraryFixture {};

TEST_F(SearchCommandTest, KeywordBatchCommandKeepsTrimmedQueriesUpTo64) {
  // Blank queries are removed before anything else, so two of them leave no lists at all, not two
  // empty ones.
  EXPECT_TRUE(keyword_search_batch_command({"  ", ""}, std::nullopt, std::vector<std::string>{}, std::nullopt)->empty());
  // " model " and "x" survive the trimming. Each still gets its own list although there is no
  // library to search.
  auto empty_libs = keyword_search_batch_command({" model ", "", "  ", "x"}, 3, std::vector<std::string>{}, std::nullopt);
  ASSERT_TRUE(empty_libs);
  EXPECT_EQ(empty_libs->size(), 2u);

  add_library("lib", {make_chunk("m1", "doc", "a model here"), make_chunk("m2", "doc", "query 69 here", 2)});
  std::vector<std::string> many;
  // Seventy queries exceed the limit of 64, so indexes 64 to 69 are cut. The chunk "query 69 here"
  // would be found only by the last of them.
  for (int i = 0; i < 70; ++i) many.push_back("query " + std::to_string(i));
  many[0] = "  model  ";
  auto lists = keyword_search_batch_command(many, 3, std::nullopt, std::nullopt);
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 64u);
  ASSERT_EQ((*lists)[0].size(), 1u);
  EXPECT_EQ((*lists)[0][0].id, "m1");
  // The kept queries "query 1" to "query 63" share the word "query" with m2 but not the number, so
  // they stay empty only because every term has to match.
  for (std::size_t i = 1; i < 64; ++i) EXPECT_TRUE((*lists)[i].empty()) << i;  // "query 69" was cut
}

TEST_F(SearchCommandTest, KeywordSearchWithoutLibrariesAnswersEmpty) {
  // No library exists yet at this point, so leaving the choice to the command also ends in an
  // empty answer, not an error.
  EXPECT_TRUE(keyword_search_command("model", 5, std::nullopt)->empty());
  EXPECT_TRUE(keyword_search_command("model", 5, std::vector<std::string>{})->empty());
  EXPECT_TRUE(hybrid_search_command("model", 5, std::vector<std::string>{}, std::nullopt)->empty());
  add_library("lib", {make_chunk("m1", "doc", "a model here")});
  auto found = keyword_search_command("model", 5, std::nullopt);  // the selection, else every library
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(SearchCommandTest, ChunkContextAndEvidenceCommands) {
  auto path = add_library("default", {make_chunk("c1", "doc", "beta")});
  add_full_text(path, "doc", "alpha beta gamma delta");
  // Positions 6 to 10 are "beta", end excluded. By default each side gets five visible characters,
  // so "delta" is left out. The spaces next to the span are kept here, unlike the cleaned context
  // in hybrid results.
  auto triple = get_chunk_context_command("doc", 6, 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->before, "alpha ");
  EXPECT_EQ(triple->after, " gamma");
  // An explicit zero is honoured and not replaced by the default: both sides shrink to nothing
  // while the span is still returned.
  auto none = get_chunk_context_command("doc", 6, 10, 0, 0);
  EXPECT_EQ(none->before, "");
  EXPECT_EQ(none->span, "beta");
  EXPECT_EQ(get_document_evidence_chunks_command("doc", {"default"})->size(), 1u);
}

TEST_F(SearchCommandTest, WarmupLoadsSelectedLibrariesAndSkipsRunningImports) {
  add_library("a", {make_chunk("a1", "d", "t")});
  auto b = add_library("b", {make_chunk("b1", "d", "t")});
  // Registered first so that it can be selected along with the others, then removed from the
  // manager below.
  add_library("gone", {});
  ASSERT_TRUE(store::set_selected_paper_libraries({"a", "b", "gone"}));
  {
    // The map is changed under the manager's mutex, and the inner block releases the lock before
    // the warm-up runs and looks libraries up itself.
    auto& manager = store::library_manager();
    std::unique_lock lock(manager.mutex);
    manager.libraries.erase("gone");  // selected but no longer registered: passed over
  }
  // Set while b has not been loaded yet, so the warm-up meets the flag on its first look at the
  // library.
  search_testing::exec_sql(b, "INSERT OR REPLACE INTO library_kv (key, value) VALUES ('folder_import_in_progress', '1')");
  ASSERT_TRUE(warmup_vector_db_command());
  EXPECT_EQ(store::find_library("a")->cache->chunks.size(), 1u);
  // No chunks and no disk-only mark together show that b was skipped altogether, not opened and
  // then classified.
  EXPECT_TRUE(store::find_library("b")->cache->chunks.empty());
  EXPECT_FALSE(store::find_library("b")->is_disk_only());  // the command leaves it alone

  ASSERT_TRUE(warmup_libraries_sync());  // start-up form: every library goes through ensure_loaded
  // With a single chunk b is far from any size limit, so it is the import flag that makes
  // `ensure_loaded` choose the disk.
  EXPECT_TRUE(store::find_library("b")->is_disk_only());
}

}  // namespace
}  // namespace papyrel::search
