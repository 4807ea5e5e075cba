// The document store `stories.sqlite` in the app data folder: how every operation opens it, its
// schema, and the migration that brings a store of an earlier release up to date.
//
// Every operation of the document store opens its own connection with open_migrated_stories_db
// (open, then migrate) and closes it when it returns; no connection outlives its operation. The
// migration runs on every open and changes nothing on a current store. Writes that read before
// they write hold one "BEGIN IMMEDIATE" transaction (the store's write lock) from the first read
// to the commit, so another process's writer waits for them up to the busy time-out.
//
// Tables: `stories` (one row per document), `story_schema_migrations`, `story_citation_settings`,
// `story_references`, `story_citations`, `story_versions`, `story_tags`; the trigger
// `story_workspace_delete` removes a deleted document's versions and tags.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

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

// open_stories_db followed by migrate_stories_schema; either error unchanged.
Result<utils::Connection> open_migrated_stories_db();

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
