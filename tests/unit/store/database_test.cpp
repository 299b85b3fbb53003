/*
 * Tests db::Database against real files in a temporary directory. The connection opens only when
 * the first statement runs, and it is retried after an open failure. exec runs every statement of
 * a text, and query runs all but the last and returns a cursor over it. Errors carry the engine's
 * extended code and a composed text. Column values keep their storage class, except that text in
 * columns declared DATE, DATETIME or TIMESTAMP is read as a date-time. A second raw connection
 * holds a lock to exercise the busy timeout.
 */
#include "store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "store/directorio_temporal.hpp"
#include "store/lista.hpp"

namespace lista::db {
namespace {

namespace fs = std::filesystem;
using DatabaseTest = lista::testing::DirectorioTemporal;

// Neither abrirBaseDatos nor a bare Database opens the file; only running a statement would, so
// the directory stays empty.
TEST_F(DatabaseTest, MakingAndClosingAHandleTouchesNoFile) {
  {
    auto db = abrirBaseDatos();
    ASSERT_TRUE(db.has_value());
    db->close();
  }
  { Database db{std::string(kFuenteDatos)}; }
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(DatabaseTest, FirstStatementCreatesTheFileWithTheConnectionSettings) {
  Database db{std::string(kFuenteDatos)};
  auto timeout = db.queryText("pragma busy_timeout");
  ASSERT_TRUE(timeout.ok()) << timeout.error().text;
  EXPECT_EQ(*timeout, "5000");
  EXPECT_TRUE(fs::exists("base_de_Datos.db"));
  EXPECT_EQ(fs::file_size("base_de_Datos.db"), 0u);  // created empty

  // Extended result codes: a NOT NULL violation reports 1299, not 19.
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER NOT NULL)").ok());
  auto insert = db.exec("INSERT INTO t (x) VALUES (NULL)");
  ASSERT_FALSE(insert.ok());
  EXPECT_EQ(insert.error().code, 1299);
  // The text is the general message, then the detail, then the code in parentheses; when there is
  // no separate detail only one message appears, as in the open failures below.
  EXPECT_EQ(insert.error().text, "constraint failed: NOT NULL constraint failed: t.x (1299)");

  // Journal mode and foreign keys keep the engine's defaults.
  EXPECT_EQ(*db.queryText("pragma journal_mode"), "delete");
  EXPECT_EQ(*db.queryText("pragma foreign_keys"), "0");
}

TEST_F(DatabaseTest, VersionQueryGivesTheLinkedEngine) {
  Database db{std::string(kFuenteDatos)};
  auto version = db.queryText("select sqlite_version()");
  ASSERT_TRUE(version.ok()) << version.error().text;
  EXPECT_EQ(*version, sqlite3_libversion());
}

TEST_F(DatabaseTest, ExecRunsEveryStatementOfTheText) {
  Database db{std::string(kFuenteDatos)};
  auto r = db.exec(
      "CREATE TABLE a (x INTEGER);\n  CREATE TABLE b (y TEXT); INSERT INTO a VALUES (?);"
      " INSERT INTO b VALUES (?), (?);  \n  ",
      {std::int64_t{7}, std::string("uno"), std::string("dos")});
  // Parameters are numbered across the whole text: 7 goes to the first insert and both strings to
  // the second.
  ASSERT_TRUE(r.ok()) << r.error().text;
  // changes counts only the last statement, 2 rows, though 3 rows were inserted in all;
  // last_insert_id is the rowid of that statement's second row.
  EXPECT_EQ(r->changes, 2);
  EXPECT_EQ(r->last_insert_id, 2);
  EXPECT_EQ(*db.queryText("SELECT x FROM a"), "7");
  EXPECT_EQ(*db.queryText("SELECT group_concat(y) FROM b"), "uno,dos");

  // A failing statement stops the text; the ones before it stay done.
  auto bad = db.exec("INSERT INTO a VALUES (8); INSERT INTO nada VALUES (1); INSERT INTO a VALUES (9)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "SQL logic error: no such table: nada (1)");
  // The statement before the failing one stays done and the one after never runs, so a holds 7 and
  // 8 but not 9.
  EXPECT_EQ(*db.queryText("SELECT group_concat(x) FROM a"), "7,8");

  // Nothing but white space and comments is no statement at all.
  EXPECT_TRUE(db.exec("  \n -- nada\n").ok());
  EXPECT_TRUE(db.exec("").ok());
}

TEST_F(DatabaseTest, SchemaStatementCreatesOnlyWhenMissing) {
  // Pins the exact length of the schema text, so any edit to it shows up here.
  EXPECT_EQ(crearTabla.size(), 158u);
  Database db{std::string(kFuenteDatos)};
  ASSERT_TRUE(db.exec(crearTabla).ok());
  // Checks name, declared type, NOT NULL flag and primary key of each column; only id is the key
  // and only id may be NULL.
  EXPECT_EQ(*db.queryText("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' "
                          "|| pk, ',') FROM pragma_table_info('productos')"),
            "id INTEGER 0 1,fecha DATE 1 0,nombre STRING 1 0,cantidad INTEGER 1 0");
  ASSERT_TRUE(db.exec("INSERT INTO productos VALUES (1, '2025-03-09', 'a', 1)").ok());
  ASSERT_TRUE(db.exec(crearTabla).ok());  // a second time changes nothing
  EXPECT_EQ(*db.queryText("SELECT count(*) FROM productos"), "1");

  // An existing table with other columns is left alone.
  fs::remove("base_de_Datos.db");
  // A separate file, so a productos table with unrelated columns can exist before the schema
  // statement runs.
  Database other("./otra.db");
  ASSERT_TRUE(other.exec("CREATE TABLE productos (z BLOB)").ok());
  // The schema statement succeeds and leaves the existing definition untouched.
  ASSERT_TRUE(other.exec(crearTabla).ok());
  EXPECT_EQ(*other.queryText("SELECT sql FROM sqlite_master WHERE name = 'productos'"),
            "CREATE TABLE productos (z BLOB)");
}

TEST_F(DatabaseTest, QueryRunsTheEarlierStatementsAndCursorsTheLast) {
  Database db{std::string(kFuenteDatos)};
  // Three parameters span all statements: 1 and 5 are inserted and 2 is the SELECT bound, leaving
  // only the 5 row.
  auto cursor =
      db.query("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (?), (?); SELECT n FROM t WHERE n > ? \n",
               {std::int64_t{1}, std::int64_t{5}, std::int64_t{2}});
  ASSERT_TRUE(cursor.ok()) << cursor.error().text;
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->columnCount(), 1);
  EXPECT_EQ(cursor->columnName(0), "n");
  EXPECT_EQ(cursor->column(0), Value{std::int64_t{5}});
  // Past the last row next returns false with no error recorded.
  EXPECT_FALSE(cursor->next());
  EXPECT_FALSE(cursor->error().has_value());
  EXPECT_FALSE(cursor->next());  // stays at the end
}

TEST_F(DatabaseTest, ColumnValuesByStorageClassAndDeclaredType) {
  Database db{std::string(kFuenteDatos)};
  // a, b, c and f carry date-time types, matched regardless of case; d and e are text types, and
  // g's DATE2 is not an exact match.
  ASSERT_TRUE(db.exec("CREATE TABLE v (a DATE, b DATETIME, c timestamp, d TEXT, e STRING, "
                      "f Date, g DATE2, h)")
                  .ok());
  ASSERT_TRUE(db.exec("INSERT INTO v VALUES ('2025-03-09', '2025-03-09T16:05:03Z', "
                      "'2025-03-09 17:05:03.25+01:00', '2025-03-09', 'texto', 'ayer', "
                      "'2025-03-09', x'00ff')")
                  .ok());
  ASSERT_TRUE(db.exec("INSERT INTO v VALUES (NULL, 1.5, 42, '', '', X'', NULL, 3)").ok());
  auto cursor = db.query("SELECT a, b, c, d, e, f, g, h FROM v");
  ASSERT_TRUE(cursor.ok());

  ASSERT_TRUE(cursor->next());
  // Midnight UTC of the bare date: 1741536303 minus 16*3600 + 5*60 + 3 = 57903 seconds.
  const DateTime medianoche{1741478400, 0, 0, "UTC"};
  EXPECT_EQ(cursor->column(0), Value{medianoche});
  // A trailing Z reads as UTC with that zone name; 1741536303 is 16:05:03 UTC that day.
  EXPECT_EQ(cursor->column(1), Value{(DateTime{1741536303, 0, 0, "UTC"})});
  // A numeric offset gives the same instant, since 17:05:03+01:00 is 16:05:03 UTC, with offset
  // 3600 and an empty zone name.
  EXPECT_EQ(cursor->column(2), Value{(DateTime{1741536303, 250'000'000, 3600, ""})});
  EXPECT_EQ(cursor->column(3), Value{std::string("2025-03-09")});  // TEXT column: no date-time
  EXPECT_EQ(cursor->column(4), Value{std::string("texto")});
  EXPECT_EQ(cursor->column(5), Value{std::string("ayer")});        // unreadable date: the text
  EXPECT_EQ(cursor->column(6), Value{std::string("2025-03-09")});  // not exactly DATE
  EXPECT_EQ(cursor->column(7), Value{Bytes{std::string("\0\xff", 2)}});

  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->column(0), Value{std::monostate{}});
  // Non-text values keep their storage class even in date-time columns, so 1.5 and 42 are not
  // turned into dates.
  EXPECT_EQ(cursor->column(1), Value{1.5});
  EXPECT_EQ(cursor->column(2), Value{std::int64_t{42}});
  EXPECT_EQ(cursor->column(3), Value{std::string()});
  EXPECT_EQ(cursor->column(4), Value{std::string()});
  EXPECT_EQ(cursor->column(5), Value{Bytes{}});
  // h has no declared type, so 3 stays an integer; g is not checked for this row.
  EXPECT_EQ(cursor->column(7), Value{std::int64_t{3}});
  EXPECT_FALSE(cursor->next());
}

TEST_F(DatabaseTest, ErrorTexts) {
  {
    Database db{std::string(kFuenteDatos)};
    auto r = db.query("SELECT id, fecha, nombre, cantidad FROM productos");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 1);
    // The query fails outright with code 1 and no cursor.
    EXPECT_EQ(r.error().text, "SQL logic error: no such table: productos (1)");
  }
  fs::remove("base_de_Datos.db");
  {
    // A directory in place of the file: the connection cannot be opened, and
    // each statement tries again.
    fs::create_directory("base_de_Datos.db");
    Database db{std::string(kFuenteDatos)};
    for (int i = 0; i < 2; ++i) {
      auto r = db.exec(crearTabla);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, 14);
      EXPECT_EQ(r.error().text, "unable to open database file (14)");
    }
    fs::remove("base_de_Datos.db");
    // With the directory gone the same handle opens and creates the file on its next statement.
    auto r = db.exec(crearTabla);
    EXPECT_TRUE(r.ok()) << r.error().text;
    fs::remove("base_de_Datos.db");
  }
  {
    Database db("./falta/base.db");
    auto r = db.queryText("select sqlite_version()");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "unable to open database file (14)");
    // A failed open does not create the missing parent directory.
    EXPECT_FALSE(fs::exists("falta"));
  }
  {
    // A plain text file long enough for the engine to inspect; both exec and query report code 26.
    std::ofstream("base_de_Datos.db") << "esto no es una base de datos, solo texto; bastante texto"
                                         " para llenar la cabecera de cien bytes de un fichero....";
    Database db{std::string(kFuenteDatos)};
    auto r = db.exec(crearTabla);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 26);
    EXPECT_EQ(r.error().text, "file is not a database (26)");
    auto q = db.query("SELECT 1 FROM productos");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().text, "file is not a database (26)");
  }
}

TEST_F(DatabaseTest, ClosedHandleRunsNothing) {
  Database db{std::string(kFuenteDatos)};
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)").ok());
  // After close nothing reopens the connection, unlike the first open on demand.
  db.close();
  EXPECT_FALSE(db.exec("INSERT INTO t VALUES (1)").ok());
  EXPECT_FALSE(db.query("SELECT x FROM t").ok());
}

TEST_F(DatabaseTest, FileLockedLongerThanTheBusyTimeout) {
  ejecutar("CREATE TABLE t (x)");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open("base_de_Datos.db", &holder), SQLITE_OK);
  // A second connection takes an exclusive lock, so the insert below cannot get at the file.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Database db{std::string(kFuenteDatos)};
  const auto start = std::chrono::steady_clock::now();
  auto r = db.exec("INSERT INTO t VALUES (1)");
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 5);
  EXPECT_EQ(r.error().text, "database is locked (5) (SQLITE_BUSY)");
  // The insert gives up only after the 5000 ms busy timeout; the bounds allow for scheduling
  // slack.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));

  // Once the lock is gone the same handle goes on.
  EXPECT_TRUE(db.exec("INSERT INTO t VALUES (1)").ok());
}

}  // namespace
}  // namespace lista::db
