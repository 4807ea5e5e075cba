// The document store `stories.sqlite` in the app data folder: how every operation opens it, its
// schema, and the migration that brings a store of an earlier release up to date.
//
// The process keeps one connection to the store file, opened and migrated by the first operation
// and lent to one operation at a time (open_migrated_stories_db): opening a connection, reading the
// schema and checkpointing the journal when the last connection closes cost more than a save
// itself. The connection is opened afresh when the app data folder changes or the file at its path
// is no longer the file it opened (deleted or replaced); the migration runs again whenever the
// stored schema changed since it last ran (another process or an older release may have changed
// it), and changes nothing on a current store. Between operations the connection holds no lock and
// no transaction, so other processes read and write the file as before. Writes that read before
// they write hold one "BEGIN IMMEDIATE" transaction (the store's write lock) from the first read
// to the commit, so another process's writer waits for them up to the busy time-out.
//
// Each commit keeps SQLite's default for write-ahead journals here (synchronous FULL): the
// journal is synced before a save is reported done, so a save survives a killed process and a
// power loss alike.
//
// The store file is whole whenever no operation runs: an operation that committed a write folds
// the journal back into `stories.sqlite` (a passive checkpoint, synced) before it lends the
// connection to the next one, and so does the first operation after the connection was opened
// (a journal left by a killed process or an earlier release). A user who copies or backs up
// `stories.sqlite` alone therefore copies every document. close_stories_db ends the connection
// at exit, which also removes the journal files. A checkpoint that another process's reader holds
// back is tried again after the next operation.
//
// Tables: `stories` (one row per document), `story_schema_migrations`, `story_citation_settings`,
// `story_references`, `story_citations`, `story_versions`, `story_tags`, and `story_word_counts`
// (the cached word counts, made and kept by word_counts.h); the trigger `story_workspace_delete`
// removes a deleted document's versions and tags.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::stories_db {

// The engine's no-row error, reported where an operation reads a document or version first.
inline constexpr std::string_view kNoRowsError = "Query returned no rows";

// Opens <app data>/stories.sqlite, creating the folder when missing. Errors: "App data directory
// not set", "Failed to create app data dir: {}", and those of open_sqlite_with_pragmas.
Result<utils::Connection> open_stories_db();

// Creates what is missing and migrates what is old (see the steps in the source). Errors name the
// failed step ("Failed to create stories table: {}", "Migrate story citation styles: {}", ...).
Status migrate_stories_schema(utils::Connection& db);

// The version and tag tables, their index and the delete trigger; the migration's last step.
Status ensure_story_versions_schema(utils::Connection& db);

// The process's connection to the store, lent to one operation: the lease holds the store's
// in-process lock until it is destroyed, so an operation must not take a second lease. Its end
// checkpoints the journal when the operation wrote (see above).
class StoreLease {
 public:
  StoreLease(std::unique_lock<std::mutex> lock, utils::Connection& db) : lock_(std::move(lock)), db_(&db) {}
  ~StoreLease();
  StoreLease(StoreLease&&) = default;
  StoreLease& operator=(StoreLease&&) = delete;
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;
  utils::Connection& db() const { return *db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  utils::Connection* db_;
};

// The migrated connection (see above): the errors of open_stories_db and migrate_stories_schema
// unchanged. A failed migration leaves no connection behind, so the next operation meets it again.
Result<StoreLease> open_migrated_stories_db();

// Closes the process's connection (waiting for an operation that holds it), which folds the
// journal into the store file and removes it when no other connection uses the store. The next
// operation opens the store again. Called at exit.
void close_stories_db();

// The prepared statements kept for the process's connection while it is lent (see above); nothing
// for any other connection.
utils::StatementCache* kept_statements(utils::Connection& db);

// Now in whole seconds since the Unix epoch; "Time error: {}" for a clock before the epoch.
Result<std::int64_t> now_seconds();

// Replaces the clock of now_seconds (tests); an empty function restores the system clock.
void set_clock_for_tests(std::function<std::int64_t()> clock);

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT". A failing body or commit rolls the
// transaction back (a rollback error is ignored) and returns the error; the begin and commit
// errors are the engine's text behind the given prefix (none by default).
struct TransactionWording {
  std::string_view begin_prefix;
  std::string_view commit_prefix;
};
Status run_immediate_transaction(utils::Connection& db, const std::function<Status()>& body,
                                 TransactionWording wording = {});

}  // namespace papyrel::stories_db
