// Positional parameters for the document store's statements, bound in order from parameter 1, so
// that each operation states its SQL and its values in one place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::stories_db {

using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

inline SqlParam optional_param(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return std::string_view(*value);
}

// Errors are the engine's own text.
Status bind_params(utils::Statement& stmt, std::initializer_list<SqlParam> params);

// Prepares, binds and runs one statement, ignoring any rows.
Status run_sql(utils::Connection& db, std::string_view sql, std::initializer_list<SqlParam> params);

// Prepares and binds a query; the caller steps through its rows.
Result<utils::Statement> query_sql(utils::Connection& db, std::string_view sql, std::initializer_list<SqlParam> params);

// Checks that each listed column of the current row holds a value of `type` (SQLITE_TEXT,
// SQLITE_INTEGER); else "Invalid column type {found} at index: {column}, name: {name}".
Status expect_column_types(const utils::Statement& row, std::initializer_list<int> columns, int type);

}  // namespace papyrel::stories_db
