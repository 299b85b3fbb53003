#include "store/database.hpp"

#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <utility>

#include "common/console.hpp"

namespace lista::db {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 0x10046);

constexpr std::string_view kBusyTimeout = "pragma BUSY_TIMEOUT(5000)";

struct ConnectionDeleter {
  // close_v2: a statement still held by a cursor keeps the connection alive
  // until it is finalized, instead of making the close fail.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionDeleter>;

// The text of a failure with code `code`: the generic text, the connection's
// latest message when it says more, the code, and a hint for plain SQLITE_BUSY.
Error engineError(sqlite3* db, int code) {
  const std::string generic = sqlite3_errstr(code);
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : generic;
  std::string text = generic;
  if (message != generic) {
    text += ": ";
    text += message;
  }
  text += " (" + std::to_string(code) + ")";
  if (code == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return {code, std::move(text)};
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Prepares the first statement of `sql` and leaves the rest of the text in
// `sql`. A text of only white space or comments yields no statement.
Result<StatementPtr, Error> prepareFirst(sqlite3* db, std::string_view& sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(Error{SQLITE_TOOBIG, engineError(nullptr, SQLITE_TOOBIG).text});
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) return fail(engineError(db, rc));
  sql.remove_prefix(tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size());
  return stmt;
}

// Binds the statement's placeholders from params[next...], advancing next.
std::optional<Error> bindParams(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Param>& params,
                                std::size_t& next) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count && next < params.size(); ++i, ++next) {
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&params[next])) {
      rc = sqlite3_bind_text64(stmt, i, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(stmt, i, std::get<std::int64_t>(params[next]));
    }
    if (rc != SQLITE_OK) return engineError(db, rc);
  }
  return std::nullopt;
}

// Steps a statement once; a row or the end are both success.
std::optional<Error> stepOnce(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return std::nullopt;
  return engineError(db, rc);
}

Result<ExecResult, Error> runAll(sqlite3* db, std::string_view sql, const std::vector<Param>& params) {
  std::size_t next = 0;
  while (!sql.empty()) {
    auto stmt = prepareFirst(db, sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (!*stmt) break;  // the rest was only white space or comments
    if (auto err = bindParams(db, stmt->get(), params, next)) return fail(std::move(*err));
    if (auto err = stepOnce(db, stmt->get())) return fail(std::move(*err));
  }
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

bool isDateType(const char* declared) {
  if (declared == nullptr) return false;
  std::string upper(declared);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "DATE" || upper == "DATETIME" || upper == "TIMESTAMP";
}

}  // namespace

void StatementDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// --- Cursor -----------------------------------------------------------------

void Cursor::MutexLeave::operator()(sqlite3_mutex* m) const { sqlite3_mutex_leave(m); }

Cursor::Cursor(StatementPtr stmt) {
  if (stmt) {
    sqlite3_mutex* m = sqlite3_db_mutex(sqlite3_db_handle(stmt.get()));
    if (m != nullptr) {
      sqlite3_mutex_enter(m);
      held_.reset(m);
    }
  }
  stmt_ = std::move(stmt);
  if (stmt_) {
    const int n = sqlite3_column_count(stmt_.get());
    date_columns_.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) date_columns_.push_back(isDateType(sqlite3_column_decltype(stmt_.get(), c)));
  }
}

bool Cursor::next() {
  if (!stmt_) return false;
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) error_ = engineError(sqlite3_db_handle(stmt_.get()), rc);
  stmt_.reset();  // the rows are over: release the statement and its read lock
  held_.reset();
  return false;
}

int Cursor::columnCount() const { return stmt_ ? sqlite3_column_count(stmt_.get()) : 0; }

std::string Cursor::columnName(int i) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_.get(), i) : nullptr;
  return name != nullptr ? name : "";
}

bool Cursor::isDateColumn(int i) const {
  return i >= 0 && static_cast<std::size_t>(i) < date_columns_.size() &&
         date_columns_[static_cast<std::size_t>(i)];
}

std::optional<std::int64_t> Cursor::integerColumn(int i) const {
  if (!stmt_) return std::nullopt;
  sqlite3_value* v = sqlite3_column_value(stmt_.get(), i);  // protected: see column()
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_value_int64(v));
}

std::optional<std::string_view> Cursor::textColumn(int i) const {
  if (!stmt_) return std::nullopt;
  sqlite3_value* v = sqlite3_column_value(stmt_.get(), i);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_value_text(v);
  if (p == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

Value Cursor::column(int i) const {
  sqlite3_stmt* s = stmt_.get();
  if (s == nullptr) return std::monostate{};
  // One call that takes the connection's mutex, then reads of the value
  // itself. The value counts as protected: this cursor holds that mutex for
  // as long as it reads rows (held_).
  sqlite3_value* v = sqlite3_column_value(s, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return sqlite3_value_double(v);
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_value_text(v);
      const int n = sqlite3_value_bytes(v);
      const std::string_view text =
          p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                       : std::string_view();
      if (isDateColumn(i)) {
        if (auto t = parseStored(text)) return *std::move(t);
      }
      return std::string(text);
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      const int n = sqlite3_value_bytes(v);
      if (p == nullptr) return Bytes{};
      return Bytes{std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))};
    }
    default:
      return std::monostate{};
  }
}

// --- Database ---------------------------------------------------------------

struct Database::Impl {
  std::string source;
  ConnectionPtr conn;
  bool closed = false;

  // The open connection, opening it with the service's settings when there
  // is none. A failed attempt leaves nothing open.
  Result<sqlite3*, Error> connection() {
    if (closed) return fail(Error{SQLITE_MISUSE, "database is closed"});
    if (conn) return conn.get();

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(source.c_str(), &raw, kOpenFlags, nullptr);
    ConnectionPtr fresh(raw);
    if (rc != SQLITE_OK) return fail(engineError(fresh.get(), rc));

    rc = sqlite3_extended_result_codes(fresh.get(), 1);
    if (rc != SQLITE_OK) return fail(engineError(fresh.get(), rc));

    auto pragma = runAll(fresh.get(), kBusyTimeout, {});
    if (!pragma) return fail(std::move(pragma.error()));

    conn = std::move(fresh);
    return conn.get();
  }
};

Database::Database(std::string data_source) : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(data_source);
}

Result<Database, Error> Database::make(std::string data_source) {
  // Every connection is opened for serialized use, which a library built
  // without mutexes cannot give.
  if (sqlite3_threadsafe() == 0) {
    return fail(Error{SQLITE_MISUSE, "the SQLite library was built without thread safety"});
  }
  return Database(std::move(data_source));
}

Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<ExecResult, Error> Database::exec(std::string_view sql, const std::vector<Param>& params) {
  auto db = impl_->connection();
  if (!db) return fail(std::move(db.error()));
  return runAll(*db, sql, params);
}

Result<Cursor, Error> Database::query(std::string_view sql, const std::vector<Param>& params) {
  auto conn = impl_->connection();
  if (!conn) return fail(std::move(conn.error()));
  sqlite3* db = *conn;
  std::size_t next = 0;
  for (;;) {
    auto stmt = prepareFirst(db, sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (!*stmt) return Cursor(nullptr);  // no statement: no rows
    if (auto err = bindParams(db, stmt->get(), params, next)) return fail(std::move(*err));
    if (onlySpace(sql)) return Cursor(std::move(*stmt));
    if (auto err = stepOnce(db, stmt->get())) return fail(std::move(*err));
  }
}

Result<std::string, Error> Database::queryText(std::string_view sql) {
  auto cursor = query(sql);
  if (!cursor) return fail(std::move(cursor.error()));
  if (!cursor->next()) {
    if (cursor->error()) return fail(*cursor->error());
    return fail(Error{SQLITE_DONE, "no rows in result set"});
  }
  auto text = asText(cursor->column(0));
  if (!text) return fail(Error{SQLITE_MISMATCH, "column 0 cannot be read as text"});
  return *std::move(text);
}

void Database::close() {
  if (!impl_) return;
  impl_->conn.reset();
  impl_->closed = true;
}

}  // namespace lista::db

namespace lista {

std::optional<db::Database> abrirBaseDatos() {
  auto handle = db::Database::make(std::string(kFuenteDatos));
  if (!handle) {
    console::printLine(handle.error().text);
    return std::nullopt;
  }
  return std::move(handle.value());
}

}  // namespace lista
