// The search form of a library served from disk: every chunk's content lower-cased, laid end to
// end in one file beside the store ("<store file>.search"), with the rowids of the chunks in the
// store's own scan order, a mark for the chunks that carry a context, and every chunk's embedding
// as plain floats. A keyword search over a large library reads this file (mapped, never decoded
// row by row) to find the few rows that can match, a search by meaning scores the embeddings
// there; both then read only the rows they answer with from the store. Hits, scores and order are
// those of the plain scans of `vector_chunks` (disk_keyword_scan.h, semantic_search.h).
//
// It also records the library's word statistics (how many chunks hold each word, how many words
// the chunks hold), which rank keyword hits as the library's index in memory does.
//
// The file is derived data. It records the store state it was made from (index generation, row
// count, first and last rowid with their ids); a form whose state no longer matches the store is
// never used, and it is made again on the next search unless a folder import is running. Writers
// do not touch it: every write to `vector_chunks` raises the index generation, which is enough to
// retire it. Removing a store's files removes it too (remove_db_files).
//
// The file is checked before it is used: every part inside it, its tables in order. Another
// program may still cut it short while it is used (a sync tool, a full disk): a form whose file is
// shorter than when it was loaded is used no more, and what a search read from the lost part reads
// as zeros (utils/mapped_file.h) and is thrown away. Such a form is removed and made again; the
// search that met it reads the rows instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"
#include "utils/sqlite.h"
#include "store/search/keyword_query.h"
#include "store/search/keyword_rank.h"
#include "store/search/scored_hits.h"

namespace papyrel::store::search {

// Stores with fewer rows are scanned: their scan reads so few pages that a form would not pay for
// its file.
inline constexpr std::uint64_t kDiskSearchFormMinRows = 10000;

// The form's file for a store.
std::filesystem::path disk_search_form_path(const std::filesystem::path& db_path);

struct DiskSearchForm;

// The usable form of the store: the one loaded before while it still matches, else the file when
// it matches, else a new one made now (not while a folder import runs, not for fewer than
// kDiskSearchFormMinRows rows or more than the scan cap).
// None when no form can serve; callers then scan the rows.
std::shared_ptr<const DiskSearchForm> usable_disk_search_form(const std::filesystem::path& db_path);

// The usable form with a connection reading the store in the state the form was made from (see
// form_snapshot), found in one read of the store; none when no form can serve.
struct UsableForm {
  std::shared_ptr<const DiskSearchForm> form;
  Connection snapshot;
};
std::optional<UsableForm> usable_disk_search_form_snapshot(const std::filesystem::path& db_path);

// Drops the form this process holds for the store (its file stays).
void forget_disk_search_form(const std::filesystem::path& db_path);

// The number of rows the form lists.
std::uint64_t disk_search_form_rows(const DiskSearchForm& form);

// Makes the form of the store's current rows and writes it; used by the search and by tests.
Status write_disk_search_form(const std::filesystem::path& db_path);

// What identifies the rows of a store now (its index generation, row count, first and last rows):
// equal texts, equal rows.
Result<std::string> disk_store_state(const std::filesystem::path& db_path);

// A connection reading the store in the state the form was made from, in one read transaction
// that ends with it; none when the store changed since the form was made.
Result<std::optional<Connection>> form_snapshot(const DiskSearchForm& form, const std::filesystem::path& db_path);

// The positions of every row a scan of the whole table would find, in its order: phrase hits, or
// (`all_words`) the rows holding every word of the query. `snapshot` is from form_snapshot. None
// when the form's file was cut short meanwhile.
Result<std::optional<std::vector<std::size_t>>> form_matching_rows(const DiskSearchForm& form, Connection& snapshot,
                                                                  const KeywordQuery& query, bool all_words);

// The lower-cased content of the row at a position.
std::string_view form_row_lower(const DiskSearchForm& form, std::size_t position);

// The library's word statistics for these words.
WordStatistics form_word_statistics(const DiskSearchForm& form, const std::vector<std::string>& words);

// cosine_similarity of the query with the embedding of each of the first `limit` rows, in order.
// Check disk_search_form_intact afterwards: scores read from a lost page are 0.
std::vector<float> score_rows_with_form(const DiskSearchForm& form, const std::vector<float>& query,
                                        std::uint64_t limit);

// False once the form's file was cut short (reads of it may have met lost pages).
bool disk_search_form_intact(const DiskSearchForm& form);
// Drops the damaged form and its file; the next search makes it again.
void retire_damaged_form(const std::filesystem::path& db_path, const DiskSearchForm& form);

// The rows at these positions of the form, with their embeddings, read in one snapshot of the
// store; none when the store changed since the form was made.
Result<std::optional<std::vector<VectorChunk>>> read_form_rows(const DiskSearchForm& form,
                                                               const std::filesystem::path& db_path,
                                                               const std::vector<std::size_t>& positions);
// The same on a snapshot of form_snapshot.
Result<std::optional<std::vector<VectorChunk>>> read_form_rows(const DiskSearchForm& form, Connection& snapshot,
                                                               const std::vector<std::size_t>& positions);

}  // namespace papyrel::store::search
