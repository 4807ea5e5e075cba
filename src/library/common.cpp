/*
 * Leads from a library name to an open store by two paths that share resolve_store_file. The
 * writers' path prepares the file, with schema and path migration, and hands out a connection; the
 * readers' path opens what is there and steps in only when a root change is pending. The lookups
 * by name further down use the readers' path, and the query helpers work on a connection the
 * caller already holds.
 */
#include "library/common.h"

#include "library/path_terms.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

namespace {

// Missing and DefaultUnopenable both end without a store, but only the second is an error:
// open_library_vector_db answers Missing with an empty optional. The branch for "default" does not
// yield Missing.
enum class OpenOutcome { Opened, Missing, DefaultUnopenable };

// The store is set exactly when the outcome is Opened; open_library_vector_db relies on this when
// it moves the store out.
struct OpenAttempt {
  OpenOutcome outcome = OpenOutcome::Missing;
  std::optional<LibraryStore> store;
};

// Resolution and opening of the writers' store opener. Errors: the opener's texts without the
// "Failed to open database" wording, which the opener adds itself.
struct OpenError {
  bool open_failed = false;  // the store's own error (else the text is final)
  std::string text;
};

tl::expected<OpenAttempt, OpenError> resolve_and_open(std::string_view library_name) {
  if (auto checked = store::check_library_name(library_name); !checked)
    return tl::unexpected(OpenError{false, checked.error()});
  auto app_dir = utils::get_app_data_dir();
  if (!app_dir) return tl::unexpected(OpenError{false, app_dir.error()});
  fs::path path = resolve_store_file(*app_dir, library_name);

  if (is_default_library(library_name)) {
    // The resolved file comes first, then the two fixed names. With only the older file present,
    // the list is vector_db.sqlite, vector_db_default.sqlite, vector_db.sqlite, so one file can be
    // tried twice.
    const fs::path candidates[] = {path, named_store_file(*app_dir, library_name), legacy_store_file(*app_dir)};
    // The default library's store is created empty when none exists: an app-data folder always
    // has a default library to show.
    for (const auto& candidate : candidates) {
      // A candidate whose schema or opening fails is passed over and its error dropped, which is
      // why DefaultUnopenable carries no cause.
      if (!store::ensure_schema(candidate)) continue;
      auto db = store::open_db(candidate);
      if (!db) continue;
      // A failed migration ends the search with its own error instead of moving on, because the
      // next candidate can be a different store with other contents.
      if (auto migrated = store::migrate_paths_relative(candidate, library_name); !migrated)
        return tl::unexpected(OpenError{false, migrated.error()});
      return OpenAttempt{OpenOutcome::Opened, LibraryStore{std::move(*db), candidate}};
    }
    return OpenAttempt{OpenOutcome::DefaultUnopenable, std::nullopt};
  }

  // Must come before the migration and the open, so that a mistyped or removed library is reported
  // as missing and neither step is given a path without a file.
  if (!utils::path_exists(path)) return OpenAttempt{OpenOutcome::Missing, std::nullopt};
  if (auto migrated = store::migrate_paths_relative(path, library_name); !migrated)
    return tl::unexpected(OpenError{false, migrated.error()});
  auto db = store::open_db(path);
  // The one place that sets open_failed, so this text alone is logged and given the "Failed to
  // open database" prefix by the opener.
  if (!db) return tl::unexpected(OpenError{true, db.error()});
  return OpenAttempt{OpenOutcome::Opened, LibraryStore{std::move(*db), path}};
}

}  // namespace

fs::path named_store_file(const fs::path& app_data_dir, std::string_view library_name) {
  return app_data_dir / fmt::format("vector_db_{}.sqlite", library_name);
}

fs::path legacy_store_file(const fs::path& app_data_dir) { return app_data_dir / "vector_db.sqlite"; }

// A registered path whose file is gone gives way to the named file. For a name such as "physics"
// with no file at all, the result is still vector_db_physics.sqlite in the app data folder, so
// callers must be ready for a path where nothing exists.
fs::path resolve_store_file(const fs::path& app_data_dir, std::string_view library_name) {
  const fs::path named = named_store_file(app_data_dir, library_name);
  fs::path path = store::library_db_path(library_name).value_or(named);
  if (!utils::path_exists(path)) path = named;
  if (!utils::path_exists(path) && is_default_library(library_name)) {
    const fs::path legacy = legacy_store_file(app_data_dir);
    if (utils::path_exists(legacy))
      path = legacy;
    else if (utils::path_exists(named))
      path = named;
  }
  return path;
}

std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  // Going byte by byte is enough for UTF-8, where no byte of a longer character equals a backslash
  // or a quote: a"b becomes "a\"b".
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::optional<LibraryStore>> open_library_vector_db(std::string_view library_name) {
  auto attempt = resolve_and_open(library_name);
  if (!attempt) {
    if (attempt.error().open_failed) {
      utils::log_stderr(fmt::format("[open_library_vector_db] failed to open database: {}", attempt.error().text));
      return Errf("Failed to open database: {}", attempt.error().text);
    }
    return Err(attempt.error().text);
  }
  switch (attempt->outcome) {
    case OpenOutcome::Opened:
      return std::move(attempt->store);
    case OpenOutcome::DefaultUnopenable:
      utils::log_stderr("[open_library_vector_db] failed to open default DB");
      return Err("Failed to open database (tried vector_db_default.sqlite and vector_db.sqlite)");
    case OpenOutcome::Missing:
      break;
  }
  auto app_dir = utils::get_app_data_dir();
  // The attempt does not carry the path it looked for, so it is resolved once more for the log
  // line; without an app data folder the line shows "".
  std::string path = app_dir ? resolve_store_file(*app_dir, library_name).native() : std::string();
  utils::log_stderr(fmt::format("[open_library_vector_db] db not found, path={}", quoted_for_log(path)));
  return std::optional<LibraryStore>{};
}

Result<std::optional<LibraryStore>> open_library_store_for_reading(std::string_view library_name) {
  PAPYREL_CHECK(store::check_library_name(library_name));
  PAPYREL_TRY(auto app_dir, utils::get_app_data_dir());
  const fs::path path = resolve_store_file(app_dir, library_name);
  auto open = [&]() -> Result<std::optional<LibraryStore>> {
    auto db = store::open_db_for_reading(path);
    // Absence is learnt from the open itself, not from an earlier existence test, so a file
    // removed just before the open also counts as no store.
    if (!db && db.error().code == ErrorCode::not_found) return std::optional<LibraryStore>{};
    if (!db) return Errf("Failed to open database: {}", db.error());
    return std::optional<LibraryStore>(LibraryStore{std::move(*db), path});
  };
  PAPYREL_TRY(auto store, open());
  if (!store) return store;
  // A root change cut short after the store's commit would show its rows under the new root beside
  // the files' names under the old: it is finished here (or, should that fail, by the next writer).
  auto pending = store::read_library_kv(store->db, store::kLibraryFilesRebaseKey);
  // A mark that cannot be read is treated like no mark, and the store is returned as opened.
  if (pending && *pending) {
    // The reading connection is closed before the change is finished on the same file, and a new
    // one is opened afterwards so that the caller reads the updated rows. If finishing fails, the
    // store is still reopened and returned.
    store.reset();
    if (auto finished = store::finish_library_root_change(path, library_name); !finished)
      utils::log_stderr(fmt::format("[open_library_vector_db] root change not finished: {}", finished.error()));
    return open();
  }
  return store;
}

Result<std::optional<fs::path>> resolve_vector_sqlite_path_for_library(std::string_view library_name) {
  // Opens the store just to learn its path, so a file that cannot be opened gives an error here
  // and not a path; the connection closes on return.
  PAPYREL_TRY(auto store, open_library_store_for_reading(library_name));
  if (!store) return std::optional<fs::path>{};
  return std::optional<fs::path>(store->path);
}

Result<std::optional<std::string>> read_library_root(utils::Connection& db) {
  return store::read_library_kv(db, store::kLibraryRootKey);
}

Result<std::optional<std::string>> resolve_library_root_for_library(std::string_view library_name) {
  PAPYREL_TRY(auto store, open_library_store_for_reading(library_name));
  if (!store) return std::optional<std::string>{};
  return read_library_root(store->db);
}

// Reads the first column of the first row and ignores the rest. No row is an error, so the
// statement should be one that yields a row, such as a COUNT.
Result<std::int64_t> query_single_int(utils::Connection& db, std::string_view sql) {
  PAPYREL_TRY(auto stmt, db.prepare(sql));
  PAPYREL_TRY(bool row, stmt.step());
  if (!row) return Err("query returned no rows");
  return stmt.column_int64(0);
}

Result<bool> store_has_table(utils::Connection& db, std::string_view table) {
  // COUNT gives a row even for no match, so a missing table shows as 0. Views do not count, and
  // the name is compared case-sensitively.
  PAPYREL_TRY(auto stmt, db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1"));
  PAPYREL_CHECK(stmt.bind_text(1, table));
  PAPYREL_TRY(bool row, stmt.step());
  return row && stmt.column_int64(0) > 0;
}

Result<std::vector<std::string>> list_indexed_file_paths(std::string_view library_name) {
  PAPYREL_TRY(auto opened, open_library_store_for_reading(library_name));
  std::vector<std::string> paths;
  if (!opened) return paths;
  auto& store = *opened;
  PAPYREL_TRY(bool has_metadata, store_has_table(store.db, "document_metadata"));
  // Checked first because preparing the query below against a missing table would fail, while a
  // store without that table should give an empty list.
  if (!has_metadata) return paths;
  PAPYREL_TRY(const auto root, read_library_root(store.db));
  // DISTINCT compares the stored text, so a relative and an absolute form of one path both pass.
  // Trimming only decides whether a path is blank; the path itself keeps its outer spaces.
  PAPYREL_TRY(auto stmt, store.db.prepare("SELECT DISTINCT file_path FROM document_metadata WHERE file_path IS NOT "
                                          "NULL AND trim(file_path) != ''"));
  while (true) {
    PAPYREL_TRY(bool row, stmt.step());
    if (!row) break;
    // The column text is copied before the next step, since SQLite keeps it valid only until then.
    paths.push_back(store::resolve_library_file_path(root, std::string(stmt.column_text(0))));
  }
  return paths;
}

}  // namespace papyrel::library
