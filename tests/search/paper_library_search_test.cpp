// Hybrid search over the sample papers, held in memory as one library (once as stored and once with
// every chunk given its neighbours' text as context).
//
// The search reads each chunk's search forms made once and refers to its chunks instead of
// copying them; its answers must stay what they were when every hit carried a copy of its chunk and
// the refinement and the full scoring made each hit's lower-cased, collapsed and context-combined
// texts again. The earlier functions are kept here as the reference. Real queries (the titles, the
// authors' keyword phrases, single words and words drawn from the papers) are answered both ways,
// strict and partial: the refinement's choice (ids, order, scores bit for bit) and the search's
// answer (every field of every result) must be the same.
//
// For the authors' keyword phrases, the paper is among the first five answers at least as often as
// among SQLite FTS5's first five chunks ranked by BM25 over the same chunk texts.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "search/hybrid_search.h"
#include "support/search_fixtures.h"
#include "search/result_finish.h"
#include "search/semantic_search.h"
#include "import/pdf/pdf_commands.h"
#include "embedding/embedder.h"
#include "pdf/text_extract.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/regex.h"
#include "utils/sqlite.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/search/hit_refinement.h"
#include "store/search/keyword_rank.h"
#include "store/search/keyword_terms.h"
#include "store/storage.h"

namespace papyrel::search {
namespace {

namespace fs = std::filesystem;
namespace vs = store::search;
using store::ChunkTextIndex;

// ---- the reference: the refinement and full scoring as they were -----------------------------

namespace reference {

// An empty needle is found in any haystack, so callers whose needle may be empty test for that
// first, as the scoring does with query.joined and the duplicate check with the shorter text.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utils::ascii_lower(a) == utils::ascii_lower(b);
}

// Cuts at '-' and '_' only. The loop runs one step past the last byte so that the final part is
// pushed too: "a-b_c" gives a, b and c, "a--b" gives an empty part in the middle, and an empty
// term gives one empty part. The parts are views into term, which must outlive them.
std::vector<std::string_view> separator_parts(std::string_view term) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= term.size(); ++i) {
    if (i == term.size() || term[i] == '-' || term[i] == '_') {
      parts.push_back(term.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Tells whether the chunk's own text holds at least one part of the term. hit_matches_query asks
// this when a pattern matched only in the text combined with the neighbours.
bool term_part_in_chunk(std::string_view joined, std::string_view content_lower) {
  const std::string trimmed = utils::trim(content_lower);
  // With fewer than three bytes of content the whole content must equal one part, ignoring ASCII
  // case: content "r" passes for the term "r-squared". Longer content needs one of the query's
  // parts as a whole word, and a part whose pattern does not compile is passed over.
  if (trimmed.size() < 3) {
    for (auto part : separator_parts(joined))
      if (ascii_equal_ignore_case(part, trimmed)) return true;
    return false;
  }
  for (const auto& part : vs::split_query_terms(joined)) {
    auto re = vs::compile_optional(vs::whole_word_pattern(part));
    if (re && re->is_match(content_lower)) return true;
  }
  return false;
}

// Decides whether a ranked hit stays, by the kind of query: several terms, one exact term, or one
// other term. Within a branch the first test that succeeds keeps the hit. The chunk's text forms
// are made again here for each hit, which is the cost the newer refinement avoids while having to
// give the same verdicts.
bool hit_matches_query(const ScoredHit& hit, const vs::KeywordQuery& q, const vs::HitPatterns& p, bool strict,
                       bool all_words) {
  const vs::ChunkMatchText text(hit.chunk);
  const std::string_view lower = text.content_lower();
  const std::string_view norm = text.content_norm();
  const std::string combined(text.combined_norm());
  const std::string& joined = q.joined;
  // A phrase may match in the lower-cased content, its normalised form or the text combined with
  // the context. A search that fell back to chunks holding all the words also accepts those words
  // apart. After that strict stops, while a partial search still accepts the phrase as a plain
  // substring, so "finite mix" is found inside "finite mixture".
  if (q.terms.size() >= 2) {
    if (vs::matches(q.phrase_regex, lower) || vs::matches(q.phrase_regex, norm) || vs::matches(q.phrase_regex, combined))
      return true;
    if (all_words && vs::chunk_holds_all_words(q, text)) return true;
    if (strict) return false;
    return contains(vs::collapse_whitespace(lower), q.collapsed) ||
           contains(vs::collapse_whitespace(combined), q.collapsed);
  }
  if (q.exact_term) {
    if (vs::matches(p.whole_word, lower) || vs::matches(p.separator_flexible, lower) || vs::matches(p.r_suffix, lower))
      return true;
    if (vs::term_matches_chunk_fields(joined, lower, norm, combined)) return true;
    // A match seen only in the combined text may lie wholly in a neighbour, so the chunk must also
    // hold some part of the term itself. Without this a chunk would be returned for words that
    // stand only beside it.
    if (vs::matches(p.whole_word, combined) || vs::matches(p.separator_flexible, combined) ||
        vs::matches(p.r_suffix, combined))
      return term_part_in_chunk(joined, lower);
    return false;
  }
  for (const std::string_view t : {lower, std::string_view(combined)})
    if (vs::matches(p.whole_word, t) || vs::matches(p.separator_flexible, t) || vs::matches(p.word_prefix, t))
      return true;
  // Prefix matches are for partial searches, and the term needs two bytes or more, since a single
  // letter would match the start of a great many words.
  if (!strict && joined.size() >= 2 && (vs::has_token_prefix(lower, joined) || vs::has_token_prefix(combined, joined)))
    return true;
  if (vs::term_matches_chunk_fields(joined, lower, norm, combined)) return true;
  // No text test matched, so the score decides: a hit scored as a keyword hit is kept, while a
  // lower one, such as a chunk that full scoring added for a few of the words, is dropped.
  return hit.score >= vs::kKeywordHitScore;
}

// Expects the hits best first, because the first copy of an id is the one kept. Each hit is
// compared with those accepted so far, and of two near-duplicates the one with the longer content
// survives with its own score. A replacement is appended at the end, so the result is no longer in
// score order and the caller sorts again.
std::vector<ScoredHit> drop_near_duplicate_hits(std::vector<ScoredHit> hits) {
  std::vector<ScoredHit> accepted;
  std::unordered_set<std::string> ids;
  for (auto& h : hits) {
    if (utils::is_blank(h.chunk.content)) continue;
    if (ids.count(h.chunk.id)) continue;
    std::optional<std::size_t> duplicate;
    std::string h_lower;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const store::VectorChunk& a = accepted[i].chunk;
      if (a.document_id != h.chunk.document_id || a.page_number != h.chunk.page_number) continue;
      // The indexes are unsigned, so the smaller is taken from the larger; a plain difference
      // would wrap round to a huge gap. Only chunks of the same page at most 14 places apart are
      // compared.
      const std::uint32_t gap =
          a.chunk_index > h.chunk.chunk_index ? a.chunk_index - h.chunk.chunk_index : h.chunk.chunk_index - a.chunk_index;
      if (gap > 14) continue;
      // Lowered once, and only when a close neighbour exists, so that most of the cost falls on
      // hits that need the comparison.
      if (h_lower.empty()) h_lower = utils::to_lower(h.chunk.content);
      const std::string a_lower = utils::to_lower(a.content);
      const std::string& shorter = a_lower.size() <= h_lower.size() ? a_lower : h_lower;
      const std::string& longer = a_lower.size() <= h_lower.size() ? h_lower : a_lower;
      if (shorter.empty() || !contains(longer, shorter)) continue;
      // Containment alone is not enough: the shorter text must also exceed 0.7 of the longer. 85
      // bytes found within 100 give 0.85 and count as a duplicate, while 60 within 100 give 0.6
      // and both hits stay.
      if (static_cast<float>(shorter.size()) / static_cast<float>(longer.size()) > 0.7f) {
        duplicate = i;
        break;
      }
    }
    if (!duplicate) {
      ids.insert(h.chunk.id);
      accepted.push_back(std::move(h));
      continue;
    }
    // On equal length the hit accepted earlier stays. The id of a replaced hit remains in the set,
    // so a later hit with that id is still skipped.
    if (accepted[*duplicate].chunk.content.size() >= h.chunk.content.size()) continue;
    accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(*duplicate));
    ids.insert(h.chunk.id);
    accepted.push_back(std::move(h));
  }
  return accepted;
}

// Takes the first hit of each page of each document, which is the best one because the input is
// sorted, then fills free places from the remaining hits. With top_k 3 and hits on pages 1, 1, 2,
// 1 the result holds both pages and the second hit of page 1.
std::vector<ScoredHit> diversify_hits_by_page(std::vector<ScoredHit> hits, std::uint64_t top_k) {
  std::vector<ScoredHit> pages, rest;
  std::set<std::pair<std::string, std::uint32_t>> seen;
  // The page key copies the document id before the hit is moved away, so the set never refers to a
  // moved-from chunk.
  for (auto& h : hits) {
    if (seen.emplace(h.chunk.document_id, h.chunk.page_number).second)
      pages.push_back(std::move(h));
    else
      rest.push_back(std::move(h));
  }
  vs::sort_hybrid_hits(rest);
  for (auto& h : rest) {
    if (pages.size() >= top_k) break;
    pages.push_back(std::move(h));
  }
  // The fillers were appended after the page leaders whatever their scores, so the list is sorted
  // again before the cut. The cut is needed even without fillers, as there may be more pages than
  // top_k.
  vs::sort_hybrid_hits(pages);
  if (pages.size() > top_k) pages.resize(static_cast<std::size_t>(top_k));
  return pages;
}

// The order of the steps matters: filter first, sort so that the duplicate check meets the best
// hits first, sort again because a replacement goes to the end, and only then choose by page,
// which relies on the best hit of a page coming first.
std::vector<ScoredHit> select_hybrid_hits(std::vector<ScoredHit> hits, const vs::KeywordQuery& query,
                                          const vs::HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words) {
  std::vector<ScoredHit> kept;
  for (auto& h : hits)
    if (reference::hit_matches_query(h, query, patterns, strict, all_words)) kept.push_back(std::move(h));
  if (kept.empty()) return kept;
  vs::sort_hybrid_hits(kept);
  kept = reference::drop_near_duplicate_hits(std::move(kept));
  vs::sort_hybrid_hits(kept);
  return reference::diversify_hits_by_page(std::move(kept), top_k);
}

// Scores one chunk from its words and its vector. Below a cosine of 0.9 the vector is ignored and
// the word share counts alone. From 0.9 up it is mixed in: two of three terms present with cosine
// 0.95 give 0.3 * 0.667 + 0.7 * 0.95, about 0.865, while the same words with cosine 0.5 give
// 0.667. A phrase match counts as a full word share and adds 0.1.
float hybrid_score_chunk(const std::vector<float>& q, const store::VectorChunk& chunk,
                         const vs::KeywordQuery& query, const vs::HitPatterns& patterns,
                         std::string_view content_lower) {
  const float cos = vs::cosine_similarity(q, chunk.embedding);
  const std::size_t n = query.terms.size();
  bool phrase = false;
  if (!query.joined.empty()) {
    std::string context_lower;
    // The spaces put around the content keep the last word of one piece from joining the first
    // word of the next. The lowered string is declared outside this block because the view taken
    // below refers to it until the phrase tests are done. Without context the content is simply
    // tested in its place.
    const bool has_context = chunk.context_before || chunk.context_after;
    if (has_context) {
      std::string raw;
      if (chunk.context_before) raw += *chunk.context_before;
      raw += ' ';
      raw += chunk.content;
      raw += ' ';
      if (chunk.context_after) raw += *chunk.context_after;
      context_lower = utils::to_lower(raw);
    }
    const std::string_view context = has_context ? std::string_view(context_lower) : content_lower;
    const bool joined_in = contains(content_lower, query.joined) || contains(context, query.joined);
    if (n >= 2) {
      // When several terms have no compiled phrase pattern, the plain substring test stands in for
      // it.
      phrase = query.phrase_regex ? (query.phrase_regex->is_match(content_lower) || query.phrase_regex->is_match(context))
                                  : joined_in;
    } else if (query.exact_term) {
      phrase = joined_in || vs::matches(patterns.separator_flexible, content_lower) ||
               vs::matches(patterns.separator_flexible, context);
    } else {
      phrase = joined_in;
    }
  }
  float w = 0.0f;
  float bonus = 0.0f;
  if (phrase) {
    w = 1.0f;
    bonus = 0.1f;
  } else if (n > 0) {
    // Counts the terms found as substrings of the content alone. Context can help a phrase match
    // but adds nothing to the share of words.
    std::size_t present = 0;
    for (const auto& term : query.terms) present += contains(content_lower, term) ? 1 : 0;
    w = static_cast<float>(present) / static_cast<float>(n);
  }
  return bonus + (cos >= 0.9f ? 0.3f * w + 0.7f * cos : w);
}

// Step 9 as it was: every chunk scored, each hit a copy of its chunk, ties ordered by BM25.
std::vector<ScoredHit> rank_in_full(const ChunkTextIndex& index, std::vector<ScoredHit> candidates,
                                    const std::vector<float>& embedding, const vs::KeywordQuery& kq,
                                    const vs::HitPatterns& patterns) {
  // These are views into the candidates' ids, so the candidates must stay unmoved until the index
  // has been walked. They are moved only when the result is built at the end.
  std::unordered_set<std::string_view> candidate_ids;
  for (const auto& c : candidates) candidate_ids.insert(c.chunk.id);
  // An entry refers either to a candidate by its position, with indexed null, or to a chunk of the
  // index, with the position set to npos. Chunks are copied only for the entries that survive the
  // cut.
  struct Entry {
    float score;
    std::size_t candidate;
    const ChunkTextIndex::IndexedChunk* indexed;
    double tie = 0.0;
  };
  std::vector<Entry> entries;
  // Candidates go in first and keep the score they came with. Since the sort below is stable, they
  // stay ahead of index chunks with an equal score.
  for (std::size_t i = 0; i < candidates.size(); ++i) entries.push_back({candidates[i].score, i, nullptr});
  for (const auto& e : index.entries) {
    if (candidate_ids.count(e.chunk->id)) continue;
    entries.push_back({hybrid_score_chunk(embedding, *e.chunk, kq, patterns, index.lower_of(e)), std::string::npos, &e});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return vs::hybrid_hit_before(a.score, b.score); });
  // The cut comes before ties are ordered, so BM25 rearranges the entries that were kept but
  // cannot bring back one that was cut.
  if (entries.size() > kMaxRankedHits) entries.resize(kMaxRankedHits);
  const std::vector<std::string> words = vs::query_words(kq);
  // Walks the sorted list in runs of equal score. Two entries are tied when neither comes before
  // the other, and each is compared with the first of its run. A run of one needs no BM25 at all.
  for (std::size_t begin = 0; begin < entries.size();) {
    std::size_t end = begin + 1;
    while (end < entries.size() && !vs::hybrid_hit_before(entries[begin].score, entries[end].score) &&
           !vs::hybrid_hit_before(entries[end].score, entries[begin].score))
      ++end;
    if (end - begin > 1) {
      for (std::size_t k = begin; k < end; ++k) {
        Entry& e = entries[k];
        // Keyword candidates get infinity, so they stay ahead of every index chunk in the run,
        // whose order BM25 decides. Among themselves they are equal, and the stable sort leaves
        // them in the order they came.
        e.tie = e.indexed ? vs::bm25_score(words, index.lower_of(*e.indexed), e.indexed->word_count, index.terms)
                          : std::numeric_limits<double>::infinity();
      }
      std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                       entries.begin() + static_cast<std::ptrdiff_t>(end),
                       [](const Entry& a, const Entry& b) { return a.tie > b.tie; });
    }
    begin = end;
  }
  std::vector<ScoredHit> ranked;
  for (const auto& e : entries)
    ranked.push_back(e.indexed ? ScoredHit{e.score, *e.indexed->chunk} : std::move(candidates[e.candidate]));
  return ranked;
}

}  // namespace reference

// ---- the sample papers as libraries --------------------------------------------------------

struct Query {
  std::string text;
  std::optional<std::vector<float>> embedding;
};

// The papers are read, embedded and stored once for the whole suite, since that is the slow part,
// and the tests then open the two stores. The shared state is static because GoogleTest makes a
// new fixture object for each test. An early return during set-up leaves ready_ false and the
// tests are skipped.
class SamplePaperLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path corpus = testing::testdata_dir() / "rvignettes-jss";
    const fs::path tokenizer = fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json";
    if (!fs::exists(corpus / "groundtruth.json") || !fs::exists(tokenizer)) return;
    if (!embedding::load_tokenizer_file(tokenizer, std::chrono::steady_clock::now())) return;
    tmp_ = new testing::TempDir();
    utils::set_app_data_dir(tmp_->path());
    std::ifstream in(corpus / "groundtruth.json");
    const auto truth = nlohmann::json::parse(in);
    std::vector<std::string> texts;  // every chunk's text, to draw words from
    stores_[0] = tmp_->path() / "vector_db_plain.sqlite";
    stores_[1] = tmp_->path() / "vector_db_context.sqlite";
    queries_ = new std::vector<Query>();
    phrases_ = new std::vector<std::pair<std::string, std::string>>();
    std::vector<std::string> query_texts;
    // Replaces a TeX macro by its argument, so \pkg{name} becomes name. Braces and backslashes
    // left over are taken out character by character below.
    const auto macro = utils::Regex::compile(R"(\\[A-Za-z]+\{([^}]*)\})").value();
    for (const auto& record : truth) {
      const std::string id = record.at("id").get<std::string>();
      auto pages = pdf::extract_text_by_pages((corpus / record.at("pdf").get<std::string>()).string());
      // A paper whose text cannot be extracted, or whose chunks cannot be embedded further down,
      // is left out before its title and keywords are added, so no query is drawn from a paper
      // that is in neither store.
      if (!pages) continue;
      std::vector<store::VectorChunk> chunks;
      for (auto& chunk : import::chunk_document_pages(*pages, id)) {
        store::VectorChunk c;
        c.id = chunk.id;
        c.document_id = id;
        c.content = std::move(chunk.content);
        c.page_number = chunk.page_number;
        c.chunk_index = chunk.chunk_index;
        c.start_index = chunk.start_index;
        c.end_index = chunk.end_index;
        chunks.push_back(std::move(c));
      }
      std::vector<std::string> contents;
      for (const auto& c : chunks) contents.push_back(c.content);
      auto vectors = embedding::embed_texts(contents);
      if (!vectors) continue;
      for (std::size_t k = 0; k < chunks.size(); ++k) chunks[k].embedding = std::move((*vectors)[k]);
      // Both stores receive the same papers and vectors. args.chunks is a copy, so the context and
      // extra parts added for the second store do not reach the first.
      for (int variant = 0; variant < 2; ++variant) {
        store::StoreDocumentArgs args;
        args.db_path = stores_[variant];
        args.library_root = (corpus / "pdf").string();
        args.document_id = id;
        args.file_path = (corpus / record.at("pdf").get<std::string>()).string();
        args.chunks = chunks;
        // Neighbours' text as context: before, after, both or none, in turn; and every fifth chunk
        // again as a shorter part of itself beside it (near-duplicates, as overlapping chunks are).
        if (variant == 1) {
          // By the remainder of k by 4: 0 and 1 get the text before, 2 gets both, 3 only the text
          // after. The first chunk has nothing before it and the last nothing after. The text is
          // read from the unchanged chunks.
          for (std::size_t k = 0; k < chunks.size(); ++k) {
            if (k > 0 && k % 4 != 3) args.chunks[k].context_before = chunks[k - 1].content.substr(0, 200);
            if (k + 1 < chunks.size() && k % 4 >= 2) args.chunks[k].context_after = chunks[k + 1].content.substr(0, 200);
          }
          // Takes chunks 1, 6, 11 and so on. The copy keeps the page, chunk index and vector of
          // its original but has its own id, so the duplicate check can tell it from a repeated
          // id.
          for (std::size_t k = 1; k < chunks.size(); k += 5) {
            store::VectorChunk part = chunks[k];
            part.id += "-part";
            // Cuts at the last space at or before 85 percent of the length, so a 1000-byte chunk
            // keeps at most 850 bytes. That usually leaves the part above the 0.7 share at which
            // the refinement calls it a near-duplicate. A text with no such space is passed over.
            const std::size_t cut = part.content.rfind(' ', part.content.size() * 85 / 100);
            if (cut == std::string::npos || cut == 0) continue;
            part.content.resize(cut);
            args.chunks.push_back(std::move(part));
          }
        }
        for (std::size_t k = 0; k < pages->size(); ++k) args.full_text += (k ? "\n\n" : "") + (*pages)[k];
        if (!store::store_document_atomic(args)) return;
      }
      for (const auto& c : chunks) texts.push_back(c.content);
      query_texts.push_back(record.value("title_plain", ""));
      // The key has to be present in each record, but its value may be null; such a paper gives
      // only its title as a query.
      if (record["keywords_tex"].is_string()) {
        const std::string plain = macro.replace_all(record["keywords_tex"].get<std::string>(),
                                                    [](std::string_view s, const utils::RegexMatch& m) {
                                                      return std::string(m.group(s, 1));
                                                    });
        std::stringstream items(plain);
        for (std::string item; std::getline(items, item, ',');) {
          std::string cleaned;
          for (char ch : item)
            if (ch != '\\' && ch != '{' && ch != '}') cleaned.push_back(ch);
          cleaned = utils::collapse_whitespace(cleaned);
          if (!cleaned.empty()) query_texts.push_back(cleaned);
          // Phrases under three bytes are still asked as queries but take no part in the
          // comparison with FTS5.
          if (cleaned.size() >= 3) phrases_->push_back({cleaned, id});
        }
      }
    }
    // Words as the papers spell them: one, two or three in a row (with their punctuation), taken
    // at fixed places of the chunks; and single words alone, hyphenated ones among them.
    std::mt19937 rng(34);
    // The seed is fixed and the generator's output is used by remainder rather than through a
    // standard distribution, whose results may differ between libraries, so the same texts give
    // the same queries on each run.
    for (int k = 0; k < 80 && !texts.empty(); ++k) {
      const std::string& text = texts[rng() % texts.size()];
      std::vector<std::string> words;
      std::stringstream ss(text);
      for (std::string w; ss >> w;) words.push_back(w);
      // With at least four words the remainder below is taken by one or more, and a run of up to
      // three words from that place stays within the text: with four words the place is 0 and the
      // run ends at the third.
      if (words.size() < 4) continue;
      const std::size_t at = rng() % (words.size() - 3);
      const std::size_t n = 1 + k % 3;
      std::string q;
      for (std::size_t i = 0; i < n; ++i) q += (i ? " " : "") + words[at + i];
      query_texts.push_back(q);
      for (const auto& w : words)
        if (w.find('-') != std::string::npos && w.size() > 4) {
          query_texts.push_back(w);
          break;
        }
    }
    for (const auto& t : query_texts) {
      Query q{t, std::nullopt};
      // A text that cannot be embedded keeps an empty embedding and is searched by its words
      // alone.
      if (auto v = embedding::embed_text(t)) q.embedding = std::move(*v);
      queries_->push_back(std::move(q));
    }
    // Set last, so that a set-up that stopped halfway never looks complete to the tests.
    ready_ = true;
  }

  // The app data directory points into the temporary directory, so it is reset before that
  // directory is deleted. Deleting the null pointers left by a skipped set-up does nothing.
  static void TearDownTestSuite() {
    utils::reset_app_data_dir_for_tests();
    delete queries_;
    delete phrases_;
    delete tmp_;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the sample papers or the tokenizer are absent";
  }

  // Opens a store and insists that it is held in memory, since the comparisons read the cache's
  // text index. The limit on chunks in memory must therefore still be high enough at the time of
  // the call.
  static store::LibraryHandle load(int variant) {
    auto handle = store::new_library_handle(stores_[variant]);
    EXPECT_TRUE(store::ensure_loaded(handle));
    EXPECT_FALSE(handle.is_disk_only());
    return handle;
  }

  static inline testing::TempDir* tmp_ = nullptr;
  static inline fs::path stores_[2];
  static inline std::vector<Query>* queries_ = nullptr;
  static inline std::vector<std::pair<std::string, std::string>>* phrases_ = nullptr;  // phrase, paper
  static inline bool ready_ = false;
};

// Writes each score as its eight hex digits, 1.0 as 3f800000, so that two lists are equal only
// when the ids, their order and each bit of the scores agree. Printed decimals could hide a
// difference in the last place.
std::string ids_and_scores(const std::vector<ScoredHit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &h.score, sizeof bits);
    out += fmt::format("{} {:08x}\n", h.chunk.id, bits);
  }
  return out;
}

// The ordered form of the JSON keeps the fields as to_json writes them, so one string comparison
// covers the fields and the order of the results.
std::string answer_json(const std::vector<store::VectorChunk>& chunks) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& c : chunks) {
    nlohmann::ordered_json one;
    to_json(one, c);
    j.push_back(std::move(one));
  }
  return j.dump();
}

// For each query the expected answer is built step by step with the reference functions and then
// compared with what hybrid_search_library returns. On the way the new refinement is run over the
// same ranked hits in both its forms, so a difference can be placed in the refinement or in the
// steps around it.
TEST_F(SamplePaperLibrary, SameChoicesAndAnswersAsBefore) {
  std::size_t compared = 0, refined = 0, full_scoring = 0, nonempty = 0;
  for (int variant = 0; variant < 2; ++variant) {
    auto library = load(variant);
    SCOPED_TRACE(variant == 0 ? "chunks as stored" : "chunks with context");
    for (const auto& q : *queries_) {
      for (const bool strict : {false, true}) {
        for (const std::uint64_t top_k : {10u, 3u}) {
          SCOPED_TRACE(fmt::format("'{}' strict={} top_k={}", q.text, strict, top_k));
          const std::string trimmed = utils::trim(q.text);
          if (trimmed.empty()) continue;
          auto kq = vs::build_keyword_query_with_depth(trimmed, strict, hybrid_candidate_depth(top_k));
          ASSERT_TRUE(kq);
          const auto patterns = vs::build_hit_patterns(kq->joined, kq->terms.size(), kq->exact_term, kq->allow_partial);
          // Every chunk is scored only for a query that has an embedding and is long enough once
          // trimmed; the size limits on library and candidates are checked further down.
          const bool long_embedding = q.embedding && trimmed.size() >= kShortQueryBytes;

          // The reference answer, and the refinement both ways over the same ranked hits.
          std::vector<store::VectorChunk> expected;
          {
            // The shared lock is held while the index, and later views into its texts, are in use.
            // It is released with this block at the latest, before the search itself is called.
            std::shared_lock lock(library.cache->mutex);
            const ChunkTextIndex& index = library.cache->text_index;
            ASSERT_EQ(index.entries.size(), library.cache->chunks.size());
            KeywordCandidates found;
            if (!kq->terms.empty()) found = memory_keyword_candidates(index, *kq);
            std::vector<ScoredHit> chosen;
            bool by_meaning = false;
            // When no chunk matches by words the answer comes from the embedding alone, and
            // without an embedding the expected answer is empty.
            if (found.hits.empty()) {
              if (q.embedding) chosen = semantic_rank_cache(*library.cache, *q.embedding, top_k);
              by_meaning = true;
            } else {
              std::vector<ScoredHit> ranked = found.hits;
              if (long_embedding && index.entries.size() <= kFullScoringMaxChunks &&
                  found.hits.size() <= kFullScoringMaxCandidates) {
                ranked = reference::rank_in_full(index, found.hits, *q.embedding, *kq, patterns);
                ++full_scoring;
              }
              const auto old_choice =
                  reference::select_hybrid_hits(ranked, *kq, patterns, strict, top_k, found.all_words);
              // The new refinement over the same hits: carried (their forms made for the call) and
              // referring to the cached chunks (their forms from the text index).
              EXPECT_EQ(ids_and_scores(vs::select_hybrid_hits(ranked, *kq, patterns, strict, top_k, found.all_words)),
                        ids_and_scores(old_choice));
              // These hits point at cached chunks and at texts inside the index, so they are valid
              // only under the lock. Each ranked hit must be found in the index by its id.
              std::vector<vs::RankedHit> refs;
              for (const auto& h : ranked) {
                const auto it = std::find_if(index.entries.begin(), index.entries.end(),
                                             [&](const auto& e) { return e.chunk->id == h.chunk.id; });
                ASSERT_NE(it, index.entries.end());
                refs.push_back({h.score, it->chunk,
                                vs::HitForms{index.lower_of(*it), index.norm_of(*it), index.combined_of(*it)}, 0});
              }
              std::vector<ScoredHit> new_choice;
              for (const auto& r : vs::select_ranked_hits(refs, *kq, patterns, strict, top_k, found.all_words))
                new_choice.push_back({r.score, *r.chunk});
              EXPECT_EQ(ids_and_scores(new_choice), ids_and_scores(old_choice));
              ++refined;
              chosen = old_choice;
            }
            if (by_meaning) {
              expected = finalize_result_chunks(std::move(chosen));
            } else {
              // The chosen hits carry copies of their chunks, so the index is no longer needed,
              // and the lock is given up before the library is handed to the finishing step.
              lock.unlock();
              expected = finish_hybrid_hits(std::move(chosen), library);
            }
          }
          auto answer = hybrid_search_library(library, q.embedding, q.text, top_k, strict, std::nullopt);
          ASSERT_TRUE(answer) << answer.error();
          EXPECT_EQ(answer_json(*answer), answer_json(expected));
          nonempty += answer->empty() ? 0 : 1;
          ++compared;
        }
      }
    }
  }
  std::cout << fmt::format("[refinement] {} searches compared ({} with an answer), {} refinements, {} with every "
                           "chunk scored\n",
                           compared, nonempty, refined, full_scoring);
  // Guards against a comparison that proves little: full scoring must have run more than 100
  // times, and more than half of the searches must have found something, since two empty answers
  // always agree.
  EXPECT_GT(full_scoring, 100u);
  EXPECT_GT(nonempty * 2, compared);
}

// The words of a query as FTS5 reads them: runs of letters and digits (and bytes of other
// scripts), each quoted; hyphens part words.
std::vector<std::string> fts_words(std::string_view text) {
  // The space added at the end closes the last word, which would otherwise be lost. "model-based"
  // gives two words, "model" and "based", each in quotes so that FTS5 reads a word such as OR as
  // text and not as an operator.
  std::vector<std::string> words;
  std::string word;
  for (char ch : std::string(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80) {
      word.push_back(ch);
    } else if (!word.empty()) {
      words.push_back("\"" + word + "\"");
      word.clear();
    }
  }
  return words;
}

// The sample papers held in memory and the same stores served from disk answer every query alike,
// the query's words in their order and turned around (a phrase that matches nowhere: the chunks
// holding all its words answer, on disk as in memory), one query at a time and as a batch.
TEST_F(SamplePaperLibrary, OnDiskAnswersAsInMemory) {
  std::size_t compared = 0, turned_answered = 0, turned = 0;
  for (int variant = 0; variant < 2; ++variant) {
    // The copy in memory is loaded before the limit is lowered to one chunk; the other order would
    // leave both handles on disk and compare the disk search with itself.
    auto memory = load(variant);
    search_testing::ScopedEnv small("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1");
    auto disk = store::new_library_handle(stores_[variant]);
    ASSERT_TRUE(store::ensure_loaded(disk));
    ASSERT_TRUE(disk.is_disk_only());
    SCOPED_TRACE(variant == 0 ? "chunks as stored" : "chunks with context");
    std::vector<std::string> batch;
    // Every fifth query: each search of the store on disk reads all of its rows.
    for (std::size_t n = 0; n < queries_->size(); n += 5) {
      const Query& q = (*queries_)[n];
      std::vector<std::string> words;
      std::stringstream ss(q.text);
      for (std::string w; ss >> w;) words.push_back(w);
      std::string reversed;
      for (auto it = words.rbegin(); it != words.rend(); ++it) reversed += (reversed.empty() ? "" : " ") + *it;
      for (const std::string& text : {q.text, reversed}) {
        if (utils::trim(text).empty()) continue;
        // A single word reads the same turned around, so only queries of two or more words count
        // as turned.
        const bool is_turned = words.size() >= 2 && text == reversed;
        if (batch.size() < 64) batch.push_back(text);
        auto embedding = embedding::embed_text(text);
        for (const bool strict : {false, true}) {
          SCOPED_TRACE(fmt::format("'{}' strict={}", text, strict));
          auto in_memory = hybrid_search_library(memory, std::nullopt, text, 5, strict, std::nullopt);
          auto on_disk = hybrid_search_library(disk, std::nullopt, text, 5, strict, disk_source(disk));
          ASSERT_TRUE(in_memory && on_disk);
          EXPECT_EQ(answer_json(*on_disk), answer_json(*in_memory));
          ++compared;
          if (is_turned && strict) {
            ++turned;
            turned_answered += in_memory->empty() ? 0 : 1;
          }
          // The searches by words run for both settings of strict, while those that add the
          // embedding run only for the partial one.
          if (strict) continue;
          auto hybrid_memory = hybrid_search_library(memory, *embedding, text, 5, strict, std::nullopt);
          auto hybrid_disk = hybrid_search_library(disk, *embedding, text, 5, strict, disk_source(disk));
          ASSERT_TRUE(hybrid_memory && hybrid_disk);
          EXPECT_EQ(answer_json(*hybrid_disk), answer_json(*hybrid_memory));
          ++compared;
        }
      }
    }
    // The batch is answered in strict mode with three results for each query, and result i must
    // belong to text i on both sides.
    auto batch_memory = keyword_search_library_batch(memory, batch, 3, true, std::nullopt);
    auto batch_disk = keyword_search_library_batch(disk, batch, 3, true, disk_source(disk));
    ASSERT_TRUE(batch_memory && batch_disk);
    for (std::size_t i = 0; i < batch.size(); ++i)
      EXPECT_EQ(answer_json((*batch_disk)[i]), answer_json((*batch_memory)[i])) << batch[i];
  }
  std::cout << fmt::format("[memory and disk] {} searches alike; {} of {} queries turned around answered by their "
                           "words\n",
                           compared, turned_answered, turned);
  // At least one turned query must have found an answer, or the fallback to chunks holding all the
  // words would not have been shown to agree.
  EXPECT_GT(turned_answered, 0u);
}

TEST_F(SamplePaperLibrary, KeywordPhrasesFindTheirPaperAsOftenAsFts5) {
  auto library = load(0);
  // FTS5 over the same chunk texts.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  utils::Connection fts(raw);
  // The paper column is stored but not indexed, so a phrase can match only in the content and
  // never in the paper's id.
  ASSERT_TRUE(fts.exec("CREATE VIRTUAL TABLE chunks USING fts5(paper UNINDEXED, content)"));
  ASSERT_TRUE(fts.exec(fmt::format("ATTACH DATABASE '{}' AS lib", stores_[0].string())));
  ASSERT_TRUE(fts.exec("INSERT INTO chunks (paper, content) SELECT document_id, content FROM lib.vector_chunks"));
  // Returns the papers of the five best chunks, so one paper may appear more than once. FTS5's
  // bm25 gives better matches smaller values, which is why the ascending order puts the best
  // first.
  auto fts_top5 = [&](const std::string& match) {
    std::vector<std::string> papers;
    auto stmt = fts.prepare("SELECT paper FROM chunks WHERE chunks MATCH ?1 ORDER BY bm25(chunks) LIMIT 5");
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return papers;
    EXPECT_TRUE(stmt->bind_text(1, match));
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      papers.emplace_back(stmt->column_text(0));
    }
    return papers;
  };
  std::size_t hybrid = 0, all_words = 0, any_word = 0;
  std::string misses;
  for (const auto& [phrase, paper] : *phrases_) {
    SCOPED_TRACE(phrase);
    auto embedding = embedding::embed_text(phrase);
    ASSERT_TRUE(embedding);
    auto answer = hybrid_search_library(library, *embedding, phrase, 5, false, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->empty());
    const bool found = std::any_of(answer->begin(), answer->end(), [&](const auto& c) { return c.document_id == paper; });
    const auto words = fts_words(phrase);
    std::string all, any;
    // Words side by side must all be present for FTS5, while OR asks for at least one: "finite"
    // "mixture" against "finite" OR "mixture".
    for (const auto& w : words) {
      all += (all.empty() ? "" : " ") + w;
      any += (any.empty() ? "" : " OR ") + w;
    }
    const auto by_all = fts_top5(all);
    const auto by_any = fts_top5(any);
    const bool fts_all = std::find(by_all.begin(), by_all.end(), paper) != by_all.end();
    hybrid += found;
    all_words += fts_all;
    any_word += std::find(by_any.begin(), by_any.end(), paper) != by_any.end();
    if (!found) misses += fmt::format("  hybrid misses {} for \"{}\"{}\n", paper, phrase, fts_all ? " (FTS5 finds it)" : "");
  }
  std::cout << fmt::format("[keyword phrases] {} phrases: paper in the top 5 of hybrid search {}, of FTS5 with BM25 "
                           "{} (all words) and {} (any word)\n",
                           phrases_->size(), hybrid, all_words, any_word)
            << misses;
  RecordProperty("hybrid_top5", fmt::format("{}/{}", hybrid, phrases_->size()));
  RecordProperty("fts5_top5", fmt::format("{}/{}", all_words, phrases_->size()));
  // With too few phrases the comparison of counts would say little, so the test stops here unless
  // more than 40 were gathered.
  ASSERT_GT(phrases_->size(), 40u);
  // Only the all-words count is the bar to reach; the any-word count is printed for comparison and
  // decides nothing. The test compares totals, so hybrid search may miss a phrase that FTS5 finds
  // if it makes up for it elsewhere.
  EXPECT_GE(hybrid, all_words) << misses;
}

}  // namespace
}  // namespace papyrel::search
