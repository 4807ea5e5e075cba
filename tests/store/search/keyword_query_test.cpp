/*
 * Checks how a typed query is prepared and how one chunk is then scored against it. Building trims
 * and lower-cases the text, decides whether the term is exact and compiles only the patterns that
 * apply; scoring appends a hit to a list owned by the caller and reports when that list is full.
 * The tables fix the matching rules for strict and partial mode, the collection limits, and the
 * handling of pattern syntax in a query.
 */
#include "store/search/keyword_query.h"

#include <gtest/gtest.h>

#include "utils/text.h"

namespace papyrel::store::search {
namespace {

// The embedding is filled so that a later test can see it travel with the hit; the matching rows
// do not depend on it.
VectorChunk chunk(std::string content, std::optional<std::string> before = std::nullopt,
                  std::optional<std::string> after = std::nullopt) {
  VectorChunk c;
  c.id = "c";
  c.document_id = "d";
  c.content = std::move(content);
  c.context_before = std::move(before);
  c.context_after = std::move(after);
  c.embedding = {1.0f, 2.0f};
  return c;
}

// Looks at the list and ignores the return value, which tells whether the list is full, not
// whether this chunk matched.
bool is_hit(std::string_view query, bool strict, const VectorChunk& c) {
  auto q = build_keyword_query(query, strict, 10);
  EXPECT_TRUE(q) << query;
  std::vector<ScoredHit> hits;
  score_chunk_keywords(*q, c, hits);
  return !hits.empty();
}

TEST(KeywordQuery, LowerInto) {
  // The same buffer is reused for all the texts, so old content must be replaced: the empty first
  // text has to clear "stale".
  std::string out = "stale";
  // The characters @ [ ` { sit right beside the ASCII letter ranges and must come through
  // unchanged. The last text starts as plain ASCII and turns to accented capitals late, so a fast
  // path for ASCII has to hand over correctly midway.
  for (const char* text : {"", "ABC", "The Quick Brown Fox Jumps Over The Lazy Dog @[`{ 0123456789",
                           "Mixed ASCII prefix that is long, then \xC3\x89" "COLE \xC3\x9C" "BER"}) {
    lower_into(out, text);
    EXPECT_EQ(out, utils::to_lower(text)) << text;
  }
}

TEST(KeywordQuery, EmptyQueryFails) {
  auto q = build_keyword_query(" \t\n ", true, 10);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "empty query");
}

TEST(KeywordQuery, PreparedFields) {
  // Exactness is judged on the text as typed: "BERT" is exact, while the lower-cased "bert" kept
  // in the query would not be.
  auto q = build_keyword_query("  BERT  ", false, 10);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->lowered, "bert");
  EXPECT_EQ(q->joined, "bert");
  EXPECT_TRUE(q->exact_term);
  EXPECT_TRUE(q->exact_regex);
  EXPECT_TRUE(q->flex_regex);
  EXPECT_FALSE(q->prefix_regex);   // exact terms never match by prefix
  EXPECT_FALSE(q->word_regex);     // the term-regex pair is for ordinary terms only
  EXPECT_TRUE(q->allow_partial);

  // Punctuation alone is a valid query with no terms and no patterns, so it finds nothing; only a
  // blank query is an error.
  auto p = build_keyword_query("!!!", true, 10);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->terms.empty());
  EXPECT_FALSE(p->phrase_regex || p->exact_regex || p->flex_regex || p->word_regex || p->prefix_regex);
}

TEST(KeywordQuery, MaxCollect) {
  // The limit steps down as count grows: for top_k 10 it is 50 up to 12, 48 from 13 and 32 at 31.
  // A top_k of 0 still gives 48, and UINT64_MAX must give 800 rather than wrap to a small number.
  struct Case {
    std::uint64_t top_k;
    std::size_t count;
    std::uint64_t want;
  } cases[] = {
      {10, 1, 50},    {10, 12, 50},   {10, 13, 48},  {10, 30, 48},  {10, 31, 32}, {200, 1, 800},
      {200, 13, 256}, {200, 64, 128}, {0, 1, 48},    {0, 40, 32},   {UINT64_MAX, 1, 800},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_max_collect(c.top_k, c.count), c.want) << c.top_k << "/" << c.count;
}

TEST(KeywordQuery, MatchTable) {
  // An exact term needs a whole word, so "BERT" misses "roberta" even with partial matches on,
  // while the ordinary "transform" then finds "transformer". The row of 3000 letters would keep a
  // backtracking engine busy almost without end if "(a+)+$" were compiled as typed.
  struct Case {
    const char* query;
    bool strict;
    VectorChunk chunk;
    bool hit;
  } cases[] = {
      {"BERT", false, chunk("we fine-tune roberta here"), false},  // substring only: no whole word
      {"BERT", false, chunk("a BERT-based model"), true},
      {"transform", false, chunk("a transformer model"), true},    // prefix with partial matches
      {"transform", true, chunk("a transformer model"), false},
      {"transform", true, chunk("we transform it"), true},
      {"self-attention", true, chunk("uses self attention layers"), true},
      {"self-attention", true, chunk("uses self_attention layers"), true},
      {"self-attention", true, chunk("uses Self-Attention layers"), true},
      {"IL-2-R", true, chunk("the il-2-receptor binds"), true},
      {"neural network", true, chunk("a neural-network model"), true},
      {"neural network", true, chunk("neural, network"), true},
      {"neural networks", true, chunk("a neural network model"), false},
      {"neural networks", false, chunk("deep neural networks\nare used"), true},
      {"neural netw", false, chunk("neural networks"), true},     // partial: collapsed substring
      {"neural netw", true, chunk("neural networks"), false},
      {"!!!", false, chunk("!!! wow !!!"), false},
      {"\xE6\xB7\xB1\xE5\xBA\xA6\xE5\xAD\xA6\xE4\xB9\xA0", true,
       chunk("\xE5\x9F\xBA\xE4\xBA\x8E\xE6\xB7\xB1\xE5\xBA\xA6\xE5\xAD\xA6\xE4\xB9\xA0\xE7\x9A\x84"), true},
      // The first word ends the content, the second begins the context after.
      {"graph neural", true, chunk("built on a graph", std::nullopt, "neural nets"), true},
      {"graph neural", true, chunk("built on a graph"), false},
      // Query syntax never becomes a pattern.
      {"(a+)+$", false, chunk(std::string(3000, 'a') + "!"), false},
      {"c++", false, chunk("we use c++ here"), true},
      {"[", false, chunk("an [ bracket"), false},
      {"a.b", true, chunk("axb"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_hit(c.query, c.strict, c.chunk), c.hit) << c.query << " strict=" << c.strict << " in '"
                                                         << c.chunk.content << "'";
}

TEST(KeywordQuery, HitCopiesChunkAndStopsAtMaxCollect) {
  // Even a top_k of 0 collects up to 48 hits, which sets the loop count below.
  auto q = build_keyword_query("model", true, 0);  // max_collect 48
  ASSERT_TRUE(q);
  std::vector<ScoredHit> hits;
  auto c = chunk("a model");
  bool full = false;
  // The same chunk is added on each pass, so scoring does not remove duplicates. full keeps only
  // the last answer, the one given when the 48th hit goes in.
  for (int i = 0; i < 48; ++i) full = score_chunk_keywords(*q, c, hits);
  EXPECT_TRUE(full);
  ASSERT_EQ(hits.size(), 48u);
  EXPECT_EQ(hits[0].score, 0.9f);
  EXPECT_EQ(hits[0].chunk.embedding, (std::vector<float>{1.0f, 2.0f}));
  // A call on a full list still answers true but adds nothing, so a caller that goes on scanning
  // cannot exceed the limit.
  EXPECT_TRUE(score_chunk_keywords(*q, c, hits));
  EXPECT_EQ(hits.size(), 48u);
}

}  // namespace
}  // namespace papyrel::store::search
