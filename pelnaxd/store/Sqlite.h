// SPDX-License-Identifier: MIT
// Owners for SQLite's connection and statements, and the few calls the message store makes,
// each turning SQLite's result codes into StoreError at one place.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelnax::store {

// The store could not do what was asked; what() says what went wrong with which file and
// what the person can do about it. `code` is SQLite's primary result code (SQLITE_FULL, ...).
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// A prepared statement, reset after each use so that it never holds a read transaction open.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);

  // Binds by position (from 1).
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::u16string_view text);
  Statement& bindUtf8(int index, std::string_view text);
  Statement& bindNull(int index);
  // One step: true while a row is there. Throws StoreError on failure.
  bool step();
  // Steps to the end (for statements that return no rows), then resets.
  void run();
  void reset();

  std::int64_t integer(int column) const { return sqlite3_column_int64(get(), column); }
  std::u16string text(int column) const;
  std::string utf8(int column) const;
  bool isNull(int column) const { return sqlite3_column_type(get(), column) == SQLITE_NULL; }

  sqlite3_stmt* get() const { return statement_.get(); }

 private:
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
};

// Runs `sql` (one or more statements, no results). Throws StoreError.
void execute(sqlite3* db, std::string_view sql);

// The text of an SQLite failure of `db` with result code `code`, for a StoreError.
std::string describe(sqlite3* db, int code);

}  // namespace pelnax::store
