// Database: a handle on one SQLite data source. It holds no connection until
// its first statement; then it keeps one connection, opened with the
// service's settings (open flags 0x10046, extended result codes, then
// "pragma BUSY_TIMEOUT(5000)"), until close(). Used by one thread at a time;
// statements on one handle never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "store/value.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace lista::db {

// A failure reported by the engine: the extended result code and the text
// "G: M (c)" / "G (c)" with " (SQLITE_BUSY)" for code 5. Failures that do not
// come from the engine (a value that cannot be converted, a closed handle)
// use the same shape.
struct Error {
  int code = 0;
  std::string text;
};

// A positional parameter: TEXT or 64-bit INTEGER.
using Param = std::variant<std::string, std::int64_t>;

struct ExecResult {
  std::int64_t changes = 0;
  std::int64_t last_insert_id = 0;
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Cursor: the rows of one query, stepped in order. It owns the prepared
// statement and releases it when the rows end, on an error, or when the
// cursor goes away. Must not outlive the thread's use of its Database.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;
  ~Cursor() = default;

  // Steps to the next row: true when there is one, false after the last row
  // or when stepping failed (then error() holds the failure).
  bool next();
  const std::optional<Error>& error() const { return error_; }

  // Of the current row (valid after next() returned true).
  int columnCount() const;
  std::string columnName(int i) const;
  Value column(int i) const;
  // The usual cases without building a Value: column i's integer when it is
  // stored as INTEGER, its text when stored as TEXT (valid until the next
  // step). Empty in every other case, which column() reads.
  std::optional<std::int64_t> integerColumn(int i) const;
  std::optional<std::string_view> textColumn(int i) const;
  // Whether column i is declared DATE, DATETIME or TIMESTAMP (column() then
  // reads its text as a date-time). Declared types do not change from row
  // to row: they are read when the cursor is made.
  bool isDateColumn(int i) const;

 private:
  friend class Database;
  explicit Cursor(StatementPtr stmt);

  // The connection's mutex, held while the rows are read: every column
  // read then re-enters it instead of taking it anew. Released after the
  // statement (declared first, destroyed last).
  struct MutexLeave {
    void operator()(sqlite3_mutex* m) const;
  };
  std::unique_ptr<sqlite3_mutex, MutexLeave> held_;
  StatementPtr stmt_;
  std::optional<Error> error_;
  std::vector<bool> date_columns_;  // by column: declared as a date-time
};

class Database {
 public:
  // A handle on `data_source` (a file path); no file is touched until the
  // first statement.
  explicit Database(std::string data_source);
  // As the constructor, but fails when the linked engine cannot give
  // serialized connections.
  static Result<Database, Error> make(std::string data_source);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Operation 1: runs every statement of `sql` in turn, stepping each once.
  // Parameters are handed out by position, each statement taking as many as
  // it has placeholders.
  Result<ExecResult, Error> exec(std::string_view sql, const std::vector<Param>& params = {});
  // Operation 2: a cursor over the rows of the last statement of `sql`; the
  // statements before it are run as by exec.
  Result<Cursor, Error> query(std::string_view sql, const std::vector<Param>& params = {});
  // Operation 3: the first column of the first row, as text.
  Result<std::string, Error> queryText(std::string_view sql);
  // Operation 4: closes the connection, if any. The handle runs no statement
  // afterwards.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lista::db

namespace lista {

// The data source of the service.
inline constexpr std::string_view kFuenteDatos = "./base_de_Datos.db";

// Makes a handle on "./base_de_Datos.db" (no file access). On failure writes
// the error's text and a line feed to standard output and returns nothing.
std::optional<db::Database> abrirBaseDatos();

}  // namespace lista
