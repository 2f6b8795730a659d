// SPDX-License-Identifier: MIT
#include "Sqlite.h"

namespace pelnax::store {

namespace {

// Wraps SQLite's C calls so that a failing result code leaves as a StoreError with readable text.
// A Statement is compiled once, then goes round the same cycle: bind by position, step, read the
// columns of the current row, reset. The reset matters because SQLite refuses to bind to a
// statement that is still in the middle of a run. StoreError gets the low byte of the code, the
// primary one: 2067 (a UNIQUE violation) & 0xff is 19, SQLITE_CONSTRAINT.
[[noreturn]] void fail(sqlite3* db, int code) { throw StoreError(describe(db, code), code & 0xff); }

}  // namespace

std::string describe(sqlite3* db, int code) {
  std::string text = sqlite3_errstr(code);
  // The connection's message says more (which constraint, which file) when it is about this code.
  if (db && sqlite3_extended_errcode(db) == code) {
    const char* detail = sqlite3_errmsg(db);
    // The detail is added only when it differs from the general text, as in "constraint failed
    // (UNIQUE constraint failed: t.id)".
    if (detail && text != detail) text += std::string(" (") + detail + ")";
  }
  return text;
}

// SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused. The null tail
// pointer means that only the first statement in `sql` is compiled.
Statement::Statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  statement_.reset(raw);
  if (rc != SQLITE_OK) fail(db, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (const int rc = sqlite3_bind_int64(get(), index, value); rc != SQLITE_OK) fail(sqlite3_db_handle(get()), rc);
  return *this;
}

Statement& Statement::bind(int index, std::u16string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go at once.
  const int rc = sqlite3_bind_text16(get(), index, text.data(), static_cast<int>(text.size() * sizeof(char16_t)),
                                     SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(sqlite3_db_handle(get()), rc);
  return *this;
}

Statement& Statement::bindUtf8(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(sqlite3_db_handle(get()), rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (const int rc = sqlite3_bind_null(get(), index); rc != SQLITE_OK) fail(sqlite3_db_handle(get()), rc);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(get());
  // The text is taken before the reset, while the connection's last error is still this step's.
  const std::string what = describe(db, sqlite3_extended_errcode(db));
  sqlite3_reset(get());
  throw StoreError(what, rc & 0xff);
}

// Resets on both ways out, so a failed run leaves no old bindings behind for the next use.
void Statement::run() {
  try {
    while (step()) {
    }
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(get());
  // sqlite3_reset() keeps the bound values; clearing them makes a parameter that is not bound next
  // time NULL.
  sqlite3_clear_bindings(get());
}

std::u16string Statement::text(int column) const {
  const auto* data = static_cast<const char16_t*>(sqlite3_column_text16(get(), column));
  // The size is asked for after the text, because fetching the text may convert it and so change
  // its length. It counts bytes: 10 bytes are 5 UTF-16 units.
  const int bytes = sqlite3_column_bytes16(get(), column);
  if (!data) return {};
  return std::u16string(data, static_cast<std::size_t>(bytes) / sizeof(char16_t));
}

std::string Statement::utf8(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(get(), column));
  const int bytes = sqlite3_column_bytes(get(), column);
  if (!data) return {};
  return std::string(data, static_cast<std::size_t>(bytes));
}

void execute(sqlite3* db, std::string_view sql) {
  // sqlite3_exec() needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return;
  std::string what = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  throw StoreError(what, rc & 0xff);
}

}  // namespace pelnax::store
