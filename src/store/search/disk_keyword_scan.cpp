/*
 * Collects keyword candidates for a batch of queries from a store on disk, by one of two routes.
 * The search form is tried first when it is usable and has fewer rows than the scan cap; otherwise
 * a single pass over the chunk rows serves the whole batch. Both routes note matches cheaply, rank
 * them by closeness class and BM25, and read the chunks to return only for those kept. On either
 * route, a query of two or more terms whose phrase matches no row falls back to rows holding all
 * its words.
 */
#include "store/search/disk_keyword_scan.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "utils/app_log.h"
#include "utils/text.h"
#include "store/chunk_text_index.h"
#include "store/search/disk_search_form.h"
#include "store/search/keyword_rank.h"
#include "store/search/search_log.h"
#include "store/storage.h"

namespace papyrel::store::search {

namespace fs = std::filesystem;

// Below nine queries the full cap applies. From nine on it grows with the batch: 9 queries give
// 366000 rows and 20 give 630000, unless kDiskKeywordScanCap is lower.
std::uint64_t disk_batch_scan_cap(std::size_t n) {
  if (n < 9) return kDiskKeywordScanCap;
  return std::min<std::uint64_t>(24000ULL * n + 150000ULL, kDiskKeywordScanCap);
}

namespace {

// Only the file name goes into the log lines; a name that is empty or not valid UTF-8 is replaced
// by a fixed label.
std::string store_label(const fs::path& db_path) {
  std::string name = db_path.filename().string();
  if (name.empty() || !utils::is_valid_utf8(name)) return "vector_chunks.sqlite";
  return name;
}

// A read transaction, ended when the guard goes: the rows ranked and the rows then read are of one
// state of the store.
class ReadTransaction {
 public:
  // A failed BEGIN is not reported: the reads then go on without a shared transaction, and ok_
  // keeps the destructor from committing one that was never opened.
  explicit ReadTransaction(Connection& db) : db_(db) { ok_ = static_cast<bool>(db_.exec("BEGIN")); }
  ~ReadTransaction() {
    if (ok_) (void)db_.exec("COMMIT");
  }

 private:
  Connection& db_;
  bool ok_ = false;
};

// The rows with these rowids, with their embeddings, in the order given.
Result<std::vector<ScoredHit>> read_rows(Connection& db, const std::vector<std::int64_t>& rowids) {
  std::vector<ScoredHit> hits;
  if (rowids.empty()) return hits;
  // One prepared statement is reset and rebound for each rowid, so the hits come out in rank
  // order, which a single query over a set of rowids would not promise.
  PAPYREL_TRY(Statement fetch, db.prepare(std::string(kChunkSelectWithEmbedding) + " WHERE rowid = ?1"));
  hits.reserve(rowids.size());
  for (const std::int64_t rowid : rowids) {
    PAPYREL_CHECK(fetch.reset());
    PAPYREL_CHECK(fetch.bind_int64(1, rowid));
    PAPYREL_TRY(bool row, fetch.step());
    // A rowid without a row is skipped, so the result may be shorter than the input.
    if (!row) continue;
    PAPYREL_TRY(VectorChunk chunk, read_vector_chunk_row(fetch, true));
    // The hits share one fixed score; their ranking is carried by their order alone.
    hits.push_back(ScoredHit{kKeywordHitScore, std::move(chunk)});
  }
  return hits;
}

// Through the search form: each query's matching rows found in the form, ranked with the word
// statistics it records. None when the form cannot serve (the store changed, the file was cut).
Result<std::optional<std::vector<KeywordCandidates>>> candidates_from_form(const DiskSearchForm& form,
                                                                          Connection& snapshot,
                                                                          const std::vector<const KeywordQuery*>& queries) {
  using Lists = std::optional<std::vector<KeywordCandidates>>;
  std::vector<KeywordCandidates> lists(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const KeywordQuery& q = *queries[i];
    PAPYREL_TRY(auto rows, form_matching_rows(form, snapshot, q, false));
    if (!rows) return Lists();
    // The second search runs only when the phrase found nothing. all_words is set even if this
    // search finds nothing either, matching what the scan reports.
    if (rows->empty() && q.terms.size() >= 2) {
      PAPYREL_TRY(rows, form_matching_rows(form, snapshot, q, true));
      if (!rows) return Lists();
      lists[i].all_words = true;
    }
    const std::vector<std::string> words = query_words(q);
    const WordStatistics stats = form_word_statistics(form, words);
    std::vector<CandidateRank> ranks;
    ranks.reserve(rows->size());
    for (const std::size_t k : *rows) {
      const std::string_view lower = form_row_lower(form, k);
      // Phrase matches get closeness 0, so BM25 is what tells them apart; all-words matches also
      // carry how tightly the words stand together.
      ranks.push_back({lists[i].all_words ? closeness_class(all_words_window(q, lower)) : 0,
                       bm25_score(words, lower, count_text_words(lower), stats)});
    }
    std::vector<std::size_t> kept;
    // best_candidates returns positions in ranks, which runs parallel to rows, so each position is
    // mapped back to a form row here.
    for (const std::size_t r : best_candidates(ranks, q.max_collect)) kept.push_back((*rows)[r]);
    // The ranks were computed from text held in the form, so its state is checked again before
    // they are used. Giving up here drops the lists of earlier queries too, and the whole batch
    // goes to the scan.
    if (!disk_search_form_intact(form)) return Lists();
    PAPYREL_TRY(auto read, read_form_rows(form, snapshot, kept));
    if (!read) return Lists();
    for (auto& chunk : *read) lists[i].hits.push_back(ScoredHit{kKeywordHitScore, std::move(chunk)});
  }
  return Lists(std::move(lists));
}

// A row found by the pass for one query: where it is, how many words it has, how close the
// query's words stand in it (all-words candidates) and how often it holds each of them.
struct FoundRow {
  std::int64_t rowid = 0;
  std::uint32_t words = 0;
  std::size_t closeness = 0;
  // Runs parallel to QueryPass::words, so entry i counts word i of that query.
  std::vector<std::uint32_t> frequencies;
};

// The state of one query during the pass. word_ids runs parallel to words and links each word to
// the counters shared by the batch.
struct QueryPass {
  const KeywordQuery* query = nullptr;
  std::vector<std::string> words;
  std::vector<std::size_t> word_ids;  // into the batch's word list
  std::vector<FoundRow> phrase;
  std::vector<FoundRow> all_words;    // needed only while no row matched the phrase
};

// Lets the word map be searched with a string_view, so no std::string is built for each word of
// each scanned row.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

Result<std::vector<KeywordCandidates>> candidates_from_scan(Connection& db, const fs::path& db_path,
                                                            const std::vector<const KeywordQuery*>& queries) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = queries.size();
  const std::uint64_t cap = disk_batch_scan_cap(n);
  const std::string label = store_label(db_path);

  // The words of all queries, counted once per row for the library's word statistics.
  std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>> word_ids;
  std::vector<QueryPass> passes(n);
  for (std::size_t i = 0; i < n; ++i) {
    passes[i].query = queries[i];
    passes[i].words = query_words(*queries[i]);
    // A new word takes the next free id and a known one keeps its own: word lists (red, fox) and
    // (fox, den) get ids 0, 1 and 1, 2.
    for (const auto& w : passes[i].words) passes[i].word_ids.push_back(word_ids.emplace(w, word_ids.size()).first->second);
  }
  std::vector<std::uint64_t> chunks_holding(word_ids.size(), 0);
  // Holds the last row in which each word was counted, so a word standing three times in a row
  // raises chunks_holding once. The start value matches no row number; 0 would make the first row
  // look counted already.
  std::vector<std::uint64_t> last_row(word_ids.size(), UINT64_MAX);
  std::uint64_t rows = 0;
  std::uint64_t word_total = 0;

  auto progress = [&] {
    std::size_t with_hit = 0;
    for (const auto& p : passes) with_hit += p.phrase.empty() && p.all_words.empty() ? 0 : 1;
    return fmt::format("chunks_scanned={} elapsed_ms={} queries_with_any_hit={}/{}", rows, elapsed_ms(start),
                       with_hit, n);
  };
  search_timing_log(fmt::format(
      "[search_timing] collect_keyword_candidates_disk sqlite_scan_begin db={} n_queries={} (progress every {} chunks; "
      "cap {} global_max {})",
      label, n, kBatchScanProgressTimingEvery, cap, kDiskKeywordScanCap));

  auto stmt = db.prepare(kChunkScanSelect);
  if (!stmt) return Errf("for_each_vector_chunk_no_embedding prepare: {}", stmt.error());
  ChunkMatchText text;
  while (true) {
    auto step = stmt->step();
    if (!step) return Errf("for_each_vector_chunk_no_embedding next: {}", step.error());
    if (!*step) break;
    // A row that a load into memory skips is no chunk of the library here either.
    auto read = read_scanned_chunk_row(*stmt);
    // Skipping before the counters keeps such a row out of the statistics and the cap.
    if (!read) continue;
    const VectorChunk& chunk = *read;
    // The index must match the position of the rowid in kChunkScanSelect.
    const std::int64_t rowid = stmt->column_int64(9);
    text.reset(chunk);
    const std::string_view lower = text.content_lower();
    std::uint32_t words = 0;
    for_each_word(lower, [&](std::string_view w) {
      // Counted before the lookup, because the row's length includes words that no query asks for.
      ++words;
      auto it = word_ids.find(w);
      if (it == word_ids.end() || last_row[it->second] == rows) return;
      last_row[it->second] = rows;
      ++chunks_holding[it->second];
    });
    word_total += words;
    for (auto& p : passes) {
      const KeywordQuery& q = *p.query;
      if (chunk_matches_keyword_query(q, text)) {
        p.phrase.push_back({rowid, words, 0, word_frequencies(p.words, lower)});
        // From the first phrase match on, all-words rows are neither kept nor collected. If rows 3
        // and 7 hold all the words and row 9 holds the phrase, only row 9 remains.
        p.all_words.clear();
      } else if (p.phrase.empty() && q.terms.size() >= 2 && chunk_holds_all_words(q, text)) {
        p.all_words.push_back(
            {rowid, words, closeness_class(all_words_window(q, lower)), word_frequencies(p.words, lower)});
      }
    }
    ++rows;
    if (rows % kBatchScanProgressTimingEvery == 0 && search_timing_enabled())
      search_timing_log("[search_timing] collect_keyword_candidates_disk sqlite_scan_progress " + progress());
    if (rows % kBatchScanProgressEvery == 0) utils::append_app_log("[search] hybrid_batch_keyword_scan " + progress());
    if (rows >= cap) {
      utils::append_app_log(
          fmt::format("[search] hybrid disk: keyword scan stopped at {} chunks (cap, n_queries={})", cap, n));
      break;
    }
  }
  *stmt = Statement();

  // Scoring waits for the end of the pass, because the word statistics cover all rows scanned,
  // including those after a match. If the cap ended the pass, they describe the scanned part only.
  std::vector<KeywordCandidates> lists(n);
  std::vector<std::size_t> head;
  for (std::size_t i = 0; i < n; ++i) {
    auto& p = passes[i];
    const bool all_words = p.phrase.empty() && p.query->terms.size() >= 2;
    const auto& found = all_words ? p.all_words : p.phrase;
    WordStatistics stats;
    stats.chunk_count = rows;
    stats.average_words = rows == 0 ? 0.0 : static_cast<double>(word_total) / static_cast<double>(rows);
    for (const std::size_t id : p.word_ids) stats.frequencies.push_back(chunks_holding[id]);
    std::vector<CandidateRank> ranks;
    ranks.reserve(found.size());
    for (const auto& f : found) ranks.push_back({f.closeness, bm25_from_frequencies(f.frequencies, f.words, stats)});
    std::vector<std::int64_t> kept;
    for (const std::size_t r : best_candidates(ranks, p.query->max_collect)) kept.push_back(found[r].rowid);
    PAPYREL_TRY(lists[i].hits, read_rows(db, kept));
    lists[i].all_words = all_words;
    if (i < 16) head.push_back(lists[i].hits.size());
  }
  utils::append_app_log(fmt::format(
      "[search] hybrid_batch_keyword_pass_done db={} n_queries={} chunks_scanned={} sample_lens_head_16={}", label, n,
      rows, format_count_list(head)));
  search_timing_log(fmt::format("[search_timing] collect_keyword_candidates_disk sqlite_scan_ms={} chunks_scanned={} "
                                "n_queries={}",
                                elapsed_ms(start), rows, n));
  return lists;
}

}  // namespace

Result<std::vector<KeywordCandidates>> collect_keyword_candidates_disk(const fs::path& db_path,
                                                                      const std::vector<const KeywordQuery*>& queries) {
  // One list per query, in query order, so even an empty answer can be indexed like a full one.
  std::vector<KeywordCandidates> empty(queries.size());
  std::error_code ec;
  const auto file = fs::status(db_path, ec);
  if (ec || file.type() == fs::file_type::not_found || queries.empty()) return empty;
  // The schema of an older store is brought up to date first; a current store is only read.
  if (auto db = open_current_db_for_reading(db_path); !db) {
    if (db.error().code == ErrorCode::not_found) return empty;
    return Errf("for_each_vector_chunk_no_embedding: {}", db.error());
  }

  // The form serves as long as a pass would not stop at its cap first.
  if (auto usable = usable_disk_search_form_snapshot(db_path);
      usable && disk_search_form_rows(*usable->form) < disk_batch_scan_cap(queries.size())) {
    PAPYREL_TRY(auto served, candidates_from_form(*usable->form, usable->snapshot, queries));
    if (served) return std::move(*served);
    // An intact form may have declined only because the store changed, so just a damaged one is
    // retired. Either way the scan below answers.
    if (!disk_search_form_intact(*usable->form)) retire_damaged_form(db_path, *usable->form);
  }
  auto db = open_db_for_reading(db_path);
  // The store is opened anew here and may have gone since the first open; that counts as no
  // matches, not as an error.
  if (!db && db.error().code == ErrorCode::not_found) return empty;
  if (!db) return Errf("for_each_vector_chunk_no_embedding: {}", db.error());
  // Declared after db, so the transaction ends before the connection closes. It spans the pass and
  // the later reads by rowid.
  ReadTransaction txn(*db);
  return candidates_from_scan(*db, db_path, queries);
}

}  // namespace papyrel::store::search
