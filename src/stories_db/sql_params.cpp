/*
 * Turns SQL text and a list of values into a bound statement. query_sql obtains the statement and
 * has bind_params fill it, run_sql also runs it, and expect_column_types checks a row the caller
 * has already stepped to.
 */
#include "stories_db/sql_params.h"

#include "stories_db/store.h"

namespace papyrel::stories_db {

Status bind_params(utils::Statement& stmt, std::initializer_list<SqlParam> params) {
  int index = 1;
  for (const SqlParam& param : params) {
    Status st = std::visit(
        [&](const auto& value) -> Status {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return stmt.bind_null(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return stmt.bind_int64(index, value);
          } else if constexpr (std::is_same_v<T, double>) {
            return stmt.bind_double(index, value);
          } else {
            // Only std::string_view is left for this branch; an alternative added to SqlParam
            // would land here too.
            return stmt.bind_text(index, value);
          }
        },
        param);
    PAPYREL_CHECK(st);
    ++index;
  }
  return Ok();
}

Status run_sql(utils::Connection& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  PAPYREL_TRY(utils::Statement stmt, query_sql(db, sql, params));
  return stmt.run();
}

Result<utils::Statement> query_sql(utils::Connection& db, std::string_view sql,
                                   std::initializer_list<SqlParam> params) {
  // Null for a connection other than the process's shared one, which then gets a freshly prepared
  // statement.
  utils::StatementCache* kept = kept_statements(db);
  PAPYREL_TRY(utils::Statement stmt, kept != nullptr ? kept->take(db, sql) : db.prepare(sql));
  PAPYREL_CHECK(bind_params(stmt, params));
  return stmt;
}

Status expect_column_types(const utils::Statement& row, std::initializer_list<int> columns, int type) {
  for (int column : columns) {
    // SQLite types belong to the stored value, so a NULL fails a check for SQLITE_TEXT even in a
    // TEXT column. The first mismatch in listed order is reported.
    if (row.column_type(column) != type)
      return Errf("Invalid column type {} at index: {}, name: {}", utils::sqlite_type_name(row.column_type(column)),
                  column, row.column_name(column));
  }
  return Ok();
}

}  // namespace papyrel::stories_db
