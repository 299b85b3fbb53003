/*
 * Tests the store functions ObtenerLista and InsertarProducto through a db::Database on the
 * temporary directory's file. Each returns a pair: the list or new id, and an optional error. A
 * list is absent both for an empty table and when no row was read before a failure, so the error
 * is what tells them apart. The cases cover the text form dates are written in, which stored dates
 * read back, numeric reading of names, values that do not convert, and a step failure partway
 * through a view.
 */
#include "store/lista.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/directorio_temporal.hpp"

namespace lista {
namespace {

// 2025-03-09T16:05:03Z.
constexpr std::int64_t kInstant = 1741536303;

class ListaTest : public lista::testing::DirectorioTemporal {
 protected:
  // The base class changes into the temporary directory first, so the relative data source
  // resolves inside it.
  void SetUp() override {
    DirectorioTemporal::SetUp();
    db_.emplace(std::string(kFuenteDatos));
  }
  void TearDown() override {
    // The connection is dropped before the directory it uses is removed.
    db_.reset();
    DirectorioTemporal::TearDown();
  }

  void crear() { ASSERT_TRUE(db_->exec(crearTabla).ok()); }

  std::int64_t insertar(const std::string& nombre, std::int64_t cantidad = 1,
                        DateTime fecha = DateTime{kInstant, 250'000'000, 3600, "CET"}) {
    // The id 99 passed in is ignored; the returned id is the one the table assigned.
    auto [id, error] = InsertarProducto(*db_, Producto{99, std::move(fecha), nombre, cantidad});
    EXPECT_FALSE(error.has_value()) << error->text;
    return id;
  }

  // Returns one text value, recording a test failure and giving an empty string if the query
  // fails.
  std::string texto(const std::string& sql) {
    auto r = db_->queryText(sql);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : std::string();
  }

  std::optional<db::Database> db_;
};

TEST_F(ListaTest, MissingTable) {
  auto [lista, error] = ObtenerLista(*db_);
  EXPECT_FALSE(lista.has_value());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "SQL logic error: no such table: productos (1)");

  auto [id, error2] = InsertarProducto(*db_, Producto{});
  // A failed insert reports id 0 alongside the error.
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(error2.has_value());
  EXPECT_EQ(error2->text, "SQL logic error: no such table: productos (1)");
}

TEST_F(ListaTest, EmptyTableGivesAnAbsentList) {
  crear();
  auto [lista, error] = ObtenerLista(*db_);
  // An empty table gives an absent list with no error, not an empty vector.
  EXPECT_FALSE(lista.has_value());
  EXPECT_FALSE(error.has_value());
}

TEST_F(ListaTest, InsertAssignsIdsAndStoresTheWriteForm) {
  crear();
  EXPECT_EQ(insertar("Leche", 2), 1);
  EXPECT_EQ(insertar("Pan", 1, DateTime{kInstant, 0, 3600, "CET"}), 2);
  EXPECT_EQ(insertar("Huevos", 12, DateTime{kInstant, 250'000'000, 0, "UTC"}), 3);
  // Written form: date, time, fraction trimmed of trailing zeros (dropped when the second is
  // whole) and a colon-separated offset; the zero-offset UTC time writes +00:00.
  EXPECT_EQ(texto("SELECT group_concat(fecha, '|') FROM productos"),
            "2025-03-09 17:05:03.25+01:00|2025-03-09 17:05:03+01:00|2025-03-09 16:05:03.25+00:00");
  EXPECT_EQ(texto("SELECT group_concat(typeof(fecha)) FROM productos"), "text,text,text");

  auto [lista, error] = ObtenerLista(*db_);
  ASSERT_FALSE(error.has_value()) << error->text;
  ASSERT_TRUE(lista.has_value());
  ASSERT_EQ(lista->size(), 3u);
  const Producto& leche = (*lista)[0];
  EXPECT_EQ(leche.Id, 1);
  EXPECT_EQ(leche.Nombre, "Leche");
  EXPECT_EQ(leche.Cantidad, 2);
  // Same instant and offset; the zone's name is not kept.
  EXPECT_EQ(leche.Fecha, (DateTime{kInstant, 250'000'000, 3600, ""}));
  EXPECT_EQ((*lista)[1].Id, 2);
  EXPECT_EQ((*lista)[1].Fecha, (DateTime{kInstant, 0, 3600, ""}));
  EXPECT_EQ((*lista)[2].Id, 3);
  // A zero offset reads back with the name UTC, whereas +01:00 read back with an empty name.
  EXPECT_EQ((*lista)[2].Fecha, (DateTime{kInstant, 250'000'000, 0, "UTC"}));
}

TEST_F(ListaTest, NamesThatReadAsNumbersComeBackNumeric) {
  crear();
  // nombre is declared STRING, which gets numeric affinity in SQLite, so text that reads wholly as
  // a number is stored as one: '007' becomes 7, ' 12 ' becomes 12 and '2e3' becomes 2000. '0x1A'
  // and '12 huevos' stay text, and non-whole reals list in exponent form.
  const struct {
    const char* inserted;
    const char* listed;
  } cases[] = {
      {"12", "12"},
      {"007", "7"},
      {" 12 ", "12"},
      {"1.50", "1.5"},
      {"2e3", "2000"},
      {"12345678.5", "1.23456785e+07"},
      {"0.00001", "1e-05"},
      {"0x1A", "0x1A"},
      {"12 huevos", "12 huevos"},
      {"jam\xC3\xB3n", "jam\xC3\xB3n"},
      {"", ""},
      {"l\xC3\xADnea\nsegunda", "l\xC3\xADnea\nsegunda"},
  };
  // Names get ids 1 to 12 in case order, so the empty name is id 11.
  for (const auto& c : cases) insertar(c.inserted);
  auto [lista, error] = ObtenerLista(*db_);
  ASSERT_FALSE(error.has_value()) << error->text;
  ASSERT_TRUE(lista.has_value());
  ASSERT_EQ(lista->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].inserted);
    EXPECT_EQ((*lista)[i].Nombre, cases[i].listed);
  }
  // The empty name is an empty TEXT, never NULL.
  EXPECT_EQ(texto("SELECT typeof(nombre) FROM productos WHERE id = 11"), "text");
}

TEST_F(ListaTest, QuantitiesAreStoredUnchanged) {
  crear();
  // The extremes of the 64-bit range pass through unchanged both ways.
  const std::int64_t cantidades[] = {0, -3, INT64_MIN, INT64_MAX};
  for (std::int64_t c : cantidades) insertar("x", c);
  auto [lista, error] = ObtenerLista(*db_);
  ASSERT_TRUE(lista.has_value());
  ASSERT_EQ(lista->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*lista)[i].Cantidad, cantidades[i]);
}

TEST_F(ListaTest, DatesWrittenByOtherTools) {
  crear();
  // A bare date reads as midnight UTC (kInstant - 57903), and a time without seconds reads as UTC
  // (17:05:00 UTC is kInstant + 3597). The form with a named zone and a trailing m= part keeps the
  // CET name and offset.
  const struct {
    const char* stored;
    DateTime listed;
  } cases[] = {
      {"2025-03-09T16:05:03Z", {kInstant, 0, 0, "UTC"}},
      {"2025-03-09", {kInstant - 57903, 0, 0, "UTC"}},
      {"2025-03-09 17:05", {kInstant + 3597, 0, 0, "UTC"}},
      {"2025-03-09 17:05:03.25 +0100 CET m=+0.000000001", {kInstant, 250'000'000, 3600, "CET"}},
  };
  for (const auto& c : cases) {
    // Bound as a string through exec, so the text is stored as given rather than in the store's
    // written form.
    ASSERT_TRUE(db_->exec("INSERT INTO productos (fecha, nombre, cantidad) VALUES (?, 'x', 1)",
                          {std::string(c.stored)})
                    .ok());
  }
  auto [lista, error] = ObtenerLista(*db_);
  ASSERT_FALSE(error.has_value()) << error->text;
  ASSERT_TRUE(lista.has_value());
  ASSERT_EQ(lista->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored);
    EXPECT_EQ((*lista)[i].Fecha, cases[i].listed);
  }
}

TEST_F(ListaTest, OneUnreadableRowFailsTheWholeListing) {
  // Free text, a slashed date, an impossible day and a minutes-only time with an offset are all
  // refused, though a minutes-only time without an offset is read.
  for (const char* fecha : {"ayer", "09/03/2025", "2025-02-30", "2025-03-09 17:05+01:00"}) {
    SCOPED_TRACE(fecha);
    // Rebuilt for each case so rows and ids do not pile up across cases.
    ASSERT_TRUE(db_->exec("DROP TABLE IF EXISTS productos").ok());
    crear();
    insertar("bien");
    ASSERT_TRUE(db_->exec("INSERT INTO productos (fecha, nombre, cantidad) VALUES (?, 'mal', 1)",
                          {std::string(fecha)})
                    .ok());
    insertar("bien");
    auto [lista, error] = ObtenerLista(*db_);
    EXPECT_FALSE(lista.has_value());
    ASSERT_TRUE(error.has_value());
    // The error names the column by index and name.
    EXPECT_NE(error->text.find("column 1 (fecha)"), std::string::npos) << error->text;
  }
}

TEST_F(ListaTest, ValuesThatDoNotConvert) {
  // A table without the NOT NULL constraints and with a TEXT id column.
  ASSERT_TRUE(db_->exec("CREATE TABLE productos (id TEXT, fecha DATE, nombre STRING, "
                        "cantidad INTEGER)")
                  .ok());
  // Each row breaks one rule: id must be an integer or text reading as one, the date readable
  // text, the name not NULL, the quantity an integer or a whole real.
  const struct {
    const char* row;
    const char* column;
  } cases[] = {
      {"'abc', '2025-03-09', 'x', 1", "column 0 (id)"},
      {"'1', 20250309, 'x', 1", "column 1 (fecha)"},
      {"'1', NULL, 'x', 1", "column 1 (fecha)"},
      {"'1', '2025-03-09', NULL, 1", "column 2 (nombre)"},
      {"'1', '2025-03-09', 'x', 1.5", "column 3 (cantidad)"},
      {"'1', '2025-03-09', 'x', '3 kg'", "column 3 (cantidad)"},
      {"'1', '2025-03-09', 'x', NULL", "column 3 (cantidad)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(db_->exec("DELETE FROM productos").ok());
    ASSERT_TRUE(db_->exec(std::string("INSERT INTO productos VALUES (") + c.row + ")").ok());
    auto [lista, error] = ObtenerLista(*db_);
    EXPECT_FALSE(lista.has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->text.find(c.column), std::string::npos) << error->text;
  }

  // What does convert: ids as text, a double quantity that is whole, bytes as a name.
  ASSERT_TRUE(db_->exec("DELETE FROM productos").ok());
  ASSERT_TRUE(db_->exec("INSERT INTO productos VALUES ('-7', '2025-03-09', x'6869', 2.0)").ok());
  auto [lista, error] = ObtenerLista(*db_);
  ASSERT_FALSE(error.has_value()) << error->text;
  ASSERT_TRUE(lista.has_value());
  EXPECT_EQ((*lista)[0].Id, -7);
  EXPECT_EQ((*lista)[0].Nombre, "hi");
  EXPECT_EQ((*lista)[0].Cantidad, 2);
}

TEST_F(ListaTest, NameColumnDeclaredAsDate) {
  // A name in a DATE column is read as a date-time when it reads as one,
  // and a date-time cannot be a name.
  ASSERT_TRUE(db_->exec("CREATE TABLE productos (id INTEGER PRIMARY KEY, fecha DATE, nombre DATE, "
                        "cantidad INTEGER)")
                  .ok());
  ASSERT_TRUE(db_->exec("INSERT INTO productos VALUES (1, '2025-03-09', 'pan', 1)").ok());
  auto [lista, error] = ObtenerLista(*db_);
  ASSERT_FALSE(error.has_value()) << error->text;
  ASSERT_TRUE(lista.has_value());
  EXPECT_EQ((*lista)[0].Nombre, "pan");

  ASSERT_TRUE(
      db_->exec("INSERT INTO productos VALUES (2, '2025-03-09', '2025-03-09 17:05:03+01:00', 1)").ok());
  auto [otra, fallo] = ObtenerLista(*db_);
  EXPECT_FALSE(otra.has_value());
  ASSERT_TRUE(fallo.has_value());
  EXPECT_NE(fallo->text.find("column 2 (nombre)"), std::string::npos) << fallo->text;
}

TEST_F(ListaTest, StepFailureKeepsTheRowsReadSoFar) {
  // The store reads a view whose row `failing` fails while it is being
  // stepped (integer overflow).
  ASSERT_TRUE(db_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, fecha DATE, nombre STRING, "
                        "cantidad INTEGER)")
                  .ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO t (fecha, nombre, cantidad) VALUES ('2025-03-09', 'x', ?)", {std::int64_t{i}})
            .ok());
  }
  // With row 3 failing, rows 1 and 2 were already read and come back with the error; with row 1
  // failing nothing was read, so the list is absent.
  for (std::int64_t failing : {3, 1}) {
    SCOPED_TRACE(failing);
    ASSERT_TRUE(db_->exec("DROP VIEW IF EXISTS productos;"
                          "CREATE VIEW productos AS SELECT id, fecha, nombre, CASE WHEN id = " +
                          std::to_string(failing) +
                          " THEN abs(-9223372036854775807 - 1) ELSE cantidad END AS cantidad "
                          "FROM t")
                    .ok());
    auto [lista, error] = ObtenerLista(*db_);
    ASSERT_TRUE(error.has_value());
    // A step error carries the engine's text and code, not a column message.
    EXPECT_EQ(error->text, "SQL logic error: integer overflow (1)");
    if (failing == 1) {
      EXPECT_FALSE(lista.has_value());
    } else {
      ASSERT_TRUE(lista.has_value());
      ASSERT_EQ(lista->size(), 2u);
      EXPECT_EQ((*lista)[0].Id, 1);
      EXPECT_EQ((*lista)[1].Id, 2);
      EXPECT_EQ((*lista)[1].Cantidad, 2);
    }
  }
}

TEST_F(ListaTest, InsertFailsWhileAnotherConnectionHoldsTheFile) {
  crear();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open("base_de_Datos.db", &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The exclusive lock makes the insert wait out the busy timeout and then fail.
  auto [id, error] = InsertarProducto(*db_, Producto{0, DateTime{}, "x", 1});
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "database is locked (5) (SQLITE_BUSY)");
  // Nothing was written by the failed insert, seen once the lock is released.
  EXPECT_EQ(texto("SELECT count(*) FROM productos"), "0");
}

}  // namespace
}  // namespace lista
