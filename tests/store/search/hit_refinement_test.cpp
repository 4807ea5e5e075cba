/*
 * Pins down the steps between raw search hits and the final list: ordering, matching against the
 * query, merging near copies and spreading results over pages. Hits are built by hand with little
 * more than score, text and position, and results are mostly compared as id lists, so order counts
 * as much as membership. Where matching is tested, the query is prepared first, its fields feed
 * the patterns, and both then go to the matcher. The last test runs filter and spread together
 * through one call.
 */
#include "store/search/hit_refinement.h"

#include <gtest/gtest.h>

namespace papyrel::store::search {
namespace {

// The defaults put hits on page 1, index 0 of paper "d", so two hits share a page and paper unless
// a test moves one. Context and embedding stay unset.
ScoredHit hit(std::string id, float score, std::string content, std::uint32_t page = 1, std::uint32_t index = 0,
              std::string doc = "d") {
  ScoredHit h;
  h.score = score;
  h.chunk.id = std::move(id);
  h.chunk.document_id = std::move(doc);
  h.chunk.content = std::move(content);
  h.chunk.page_number = page;
  h.chunk.chunk_index = index;
  return h;
}

std::vector<std::string> ids(const std::vector<ScoredHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk.id);
  return out;
}

// The two 0.9 hits and the two 0.5 hits must keep their input order, b before d and a before f, so
// an unstable sort without a tie-break could fail here.
TEST(HitRefinement, HybridOrderKeepsKeywordTierFirstAndTiesStable) {
  std::vector<ScoredHit> hits = {hit("a", 0.5f, "x"), hit("b", 0.9f, "x"), hit("c", 1.05f, "x"),
                                 hit("d", 0.9f, "x"), hit("e", 0.7f, "x"), hit("f", 0.5f, "x")};
  sort_hybrid_hits(hits);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"c", "b", "d", "e", "a", "f"}));
  EXPECT_TRUE(hybrid_hit_before(0.9f, 0.89f));
  // Equal scores must compare false: the standard sort functions require a strict ordering, and a
  // comparison that held both ways would be undefined behaviour in them.
  EXPECT_FALSE(hybrid_hit_before(0.9f, 0.9f));
  EXPECT_FALSE(hybrid_hit_before(0.5f, 0.9f));
}

// Term count, exactness and partial mode decide which patterns exist. "a-b" gets no word_prefix
// although partial matches are on, because it is passed as an exact term.
TEST(HitRefinement, BuildHitPatterns) {
  auto p = build_hit_patterns("a-b", 1, true, true);
  EXPECT_TRUE(p.whole_word && p.separator_flexible);
  EXPECT_FALSE(p.r_suffix || p.word_prefix);
  EXPECT_TRUE(p.separator_flexible->is_match("a_b"));
  // The separator pattern is built from escaped text with each separator replaced once.
  EXPECT_EQ(p.separator_flexible->pattern(), "\\ba[\\s\\-_]+b\\b");
  // The trailing "-r" brings in r_suffix, which lets the short form reach "il-2-receptor", where
  // the r is followed by more letters and a whole-word match would fail.
  auto r = build_hit_patterns("il-2-r", 1, true, false);
  ASSERT_TRUE(r.r_suffix);
  EXPECT_TRUE(r.r_suffix->is_match("the il-2-receptor"));
  auto w = build_hit_patterns("graph", 1, false, true);
  ASSERT_TRUE(w.word_prefix);
  EXPECT_TRUE(w.word_prefix->is_match("graphene"));
  // Two terms leave all four patterns unset, so code that uses them has to test each one before
  // dereferencing it.
  auto none = build_hit_patterns("two terms", 2, false, true);
  EXPECT_FALSE(none.whole_word || none.separator_flexible || none.r_suffix || none.word_prefix);
}

// One row: a query as typed, the mode, and a hit to keep or drop. The mode is used twice, when the
// query is prepared and again when the hit is judged.
struct MatchCase {
  const char* query;
  bool strict;
  ScoredHit hit;
  bool keep;
};

TEST(HitRefinement, MatchTable) {
  // Works on its own copy of the hit; nullopt leaves that side of the context absent rather than
  // empty.
  auto ctx = [](ScoredHit h, std::optional<std::string> before, std::optional<std::string> after) {
    h.chunk.context_before = std::move(before);
    h.chunk.context_after = std::move(after);
    return h;
  };
  // Rows come in pairs that differ in one thing. "neural netw" is part of "neural networks" and
  // passes only when not strict; "Ba" is dropped because it is only the start of the piece "bar",
  // while "Foo" equals a whole piece once case is ignored.
  MatchCase cases[] = {
      {"neural network", true, hit("1", 0.5f, "a neural  network"), true},
      {"neural network", true, hit("1", 0.5f, "neural nets and a network"), false},
      {"neural netw", false, hit("1", 0.5f, "neural networks"), true},
      {"neural netw", true, hit("1", 0.5f, "neural networks"), false},
      {"foo-bar", true, hit("1", 0.5f, "the foo bar tool"), true},
      {"foo-bar", true, hit("1", 0.5f, "the foo_bar tool"), true},
      {"IL-2-R", true, hit("1", 0.5f, "the il-2-receptor binds"), true},
      // An exact term only in the context: kept when a piece is a whole word of the chunk.
      {"foo-bar", true, ctx(hit("1", 0.5f, "bar is high"), "a foo", std::nullopt), true},
      {"foo-bar", true, ctx(hit("1", 0.5f, "nothing here"), "see foo-bar", std::nullopt), false},
      {"foo-bar", true, ctx(hit("1", 0.5f, "Ba"), "foo-bar x", std::nullopt), false},
      {"foo-bar", true, ctx(hit("1", 0.5f, "Foo"), "foo-bar x", std::nullopt), true},
      {"foo-b", true, ctx(hit("1", 0.5f, " B "), "x foo", std::nullopt), true},  // short chunk equals a piece
      {"graph", false, hit("1", 0.5f, "graphene sheets"), true},
      {"graph", true, hit("1", 0.5f, "graphene sheets"), false},
      {"graph", true, hit("1", 0.9f, "graphene sheets"), true},  // keyword candidates always pass
      {"graph", true, hit("1", 0.5f, "a graph of"), true},
  };
  for (const auto& c : cases) {
    auto q = build_keyword_query(c.query, c.strict, 10);
    ASSERT_TRUE(q);
    // The joined text is already lower-cased, so the capitals that can make a term exact are gone
    // from it; exact_term has to be passed along.
    auto p = build_hit_patterns(q->joined, q->terms.size(), q->exact_term, q->allow_partial);
    EXPECT_EQ(hit_matches_query(c.hit, *q, p, c.strict), c.keep)
        << c.query << " strict=" << c.strict << " in '" << c.hit.chunk.content << "'";
  }
}

TEST(HitRefinement, NearDuplicates) {
  const std::string longer = "abcdefghijklmnopqrst";  // 20 bytes
  const std::string part15 = longer.substr(0, 15);    // ratio 0.75
  const std::string part14 = longer.substr(0, 14);    // ratio 0.7: not above
  // Merging needs the same paper, the same page, a small index gap and a length ratio above 0.7.
  // 15 of 20 bytes gives 0.75 and merges at a gap of 14, but the same pair at a gap of 15 stays
  // apart.
  struct Case {
    std::vector<ScoredHit> in;
    std::vector<std::string> want;
  } cases[] = {
      {{hit("a", 1, part15, 3, 0), hit("b", 1, longer, 3, 14)}, {"b"}},   // the longer replaces
      {{hit("a", 1, longer, 3, 0), hit("b", 1, part15, 3, 14)}, {"a"}},   // the shorter is dropped
      {{hit("a", 1, longer, 3, 0), hit("b", 1, part14, 3, 1)}, {"a", "b"}},
      {{hit("a", 1, longer, 3, 0), hit("b", 1, part15, 3, 15)}, {"a", "b"}},
      {{hit("a", 1, longer, 3, 0), hit("b", 1, part15, 4, 1)}, {"a", "b"}},
      // Different papers are never merged, even on the same page and index.
      {{hit("a", 1, longer, 3, 0, "doc1"), hit("b", 1, longer, 3, 0, "doc2")}, {"a", "b"}},
      {{hit("a", 1, " \n\t "), hit("b", 1, "text"), hit("b", 1, "other", 9)}, {"b"}},
      {{hit("a", 1, "ABCDEFGHIJKLMNOPQRST", 3, 0), hit("b", 1, part15, 3, 2)}, {"a"}},  // compared lower-cased
  };
  // The blank-text row also covers repeated ids: the second "b" goes although its text and page
  // differ from the first.
  for (const auto& c : cases) EXPECT_EQ(ids(drop_near_duplicate_hits(c.in)), c.want);
}

// Pages are served before scores: with room for two, p2a at 0.8 displaces p1b at 0.95. With room
// for three p1b returns, and the result is still in score order, so it stands before p2a.
TEST(HitRefinement, DiversifyByPage) {
  std::vector<ScoredHit> hits = {hit("p1a", 1.0f, "x", 1), hit("p1b", 0.95f, "x", 1), hit("p2a", 0.8f, "x", 2),
                                 hit("p1c", 0.7f, "x", 1), hit("p2b", 0.6f, "x", 2)};
  EXPECT_EQ(ids(diversify_hits_by_page(hits, 3)), (std::vector<std::string>{"p1a", "p1b", "p2a"}));
  EXPECT_EQ(ids(diversify_hits_by_page(hits, 2)), (std::vector<std::string>{"p1a", "p2a"}));
  // The same page number in two papers counts as two pages.
  std::vector<ScoredHit> two_docs = {hit("a1", 1.0f, "x", 1, 0, "A"), hit("a2", 0.95f, "x", 1, 1, "A"),
                                     hit("b1", 0.5f, "x", 1, 0, "B")};
  EXPECT_EQ(ids(diversify_hits_by_page(two_docs, 2)), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_TRUE(diversify_hits_by_page(hits, 0).empty());
}

TEST(HitRefinement, SelectFiltersThenSpreads) {
  auto q = build_keyword_query("model", true, 10);
  ASSERT_TRUE(q);
  auto p = build_hit_patterns(q->joined, q->terms.size(), q->exact_term, q->allow_partial);
  std::vector<ScoredHit> hits = {hit("x", 0.5f, "unrelated text", 1), hit("a", 0.9f, "the model", 1),
                                 hit("b", 0.95f, "a model here", 2), hit("c", 0.6f, "model again", 2, 3)};
  // The input is not sorted: b comes out ahead of a on 0.95 against 0.9. x fails the filter, and c
  // matches but shares page 2 with the better b.
  EXPECT_EQ(ids(select_hybrid_hits(hits, *q, p, true, 2)), (std::vector<std::string>{"b", "a"}));
  // A filter that leaves nothing gives an empty list, without falling back to the unmatched hits.
  EXPECT_TRUE(select_hybrid_hits({hit("x", 0.5f, "nothing")}, *q, p, true, 5).empty());
}

}  // namespace
}  // namespace papyrel::store::search
