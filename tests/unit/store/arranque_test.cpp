/*
 * Runs the start-up routine arrancar in a fresh temporary directory with a fake server callback.
 * Everything it writes to file descriptor 1 is captured and compared byte for byte, along with the
 * returned status and how many times the server ran. tablaExiste and conTabla reach the database
 * file through their own raw connections, so setup and checks bypass the code under test.
 */
#include "store/arranque.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/directorio_temporal.hpp"

namespace lista {
namespace {

namespace fs = std::filesystem;

const std::string kConectado = "Conectado a la base de datos SQLite correctamente.\n";
const std::string kSinLista = "No se pudo obtener la lista de elementos.\n";
// Built from the linked library's version at run time, so the expectation follows whichever engine
// the test binary uses.
const std::string kVersion = std::string("Versi\xC3\xB3n de SQLite: ") + sqlite3_libversion() + "\n";

struct Salida {
  int estado = -1;
  int llamadas = 0;     // times iniciarServidor ran
  std::string stdout_;  // every byte written to fd 1
};

class ArranqueTest : public lista::testing::DirectorioTemporal {
 protected:
  // Runs start-up with fd 1 sent to a file; the fake server records that it
  // was called, and whether the table existed by then.
  Salida arrancarCapturando() {
    Salida salida;
    // Flushes stdio first so text buffered before the swap is not written into the capture file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open("salida.txt", O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // From here fd 1 is the capture file; the descriptor from open is closed next because fd 1 now
    // keeps the file open.
    dup2(fd, STDOUT_FILENO);
    close(fd);
    salida.estado = arrancar([&] {
      ++salida.llamadas;
      tabla_al_iniciar_ = tablaExiste();
    });
    // Flushes again before restoring fd 1, so output still sitting in the stdio buffer lands in
    // the file rather than on the terminal.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::stringstream ss;
    ss << std::ifstream("salida.txt").rdbuf();
    salida.stdout_ = ss.str();
    fs::remove("salida.txt");
    return salida;
  }

  // Opens read-only, so checking a missing file fails instead of creating it. The name test also
  // matches a view, which the view-based test relies on.
  static bool tablaExiste() {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2("base_de_Datos.db", &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(raw);
      return false;
    }
    sqlite3_stmt* stmt = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(raw, "SELECT 1 FROM sqlite_master WHERE name = 'productos'", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      found = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return found;
  }

  // Makes the table with the store's own schema text, then runs the given inserts, all on a
  // separate raw connection.
  static void conTabla(const std::string& filas) { ejecutar(std::string(crearTabla) + ";" + filas); }

  bool tabla_al_iniciar_ = false;
};

TEST_F(ArranqueTest, FirstStartInAnEmptyDirectory) {
  const Salida s = arrancarCapturando();
  // With no file yet the listing fails before the table is made, so its message comes first; the
  // table exists by the time the server runs.
  EXPECT_EQ(s.stdout_, kSinLista + kConectado + kVersion);
  EXPECT_EQ(s.llamadas, 1);
  EXPECT_TRUE(tabla_al_iniciar_);
  EXPECT_EQ(s.estado, 0);  // only because the fake server returns
  EXPECT_TRUE(tablaExiste());
}

TEST_F(ArranqueTest, SecondStartWithoutRows) {
  arrancarCapturando();
  const Salida s = arrancarCapturando();
  // The table now exists but is empty, so neither the failure line nor any product line is
  // printed.
  EXPECT_EQ(s.stdout_, kConectado + kVersion);
  EXPECT_EQ(s.llamadas, 1);
}

TEST_F(ArranqueTest, ProductLines) {
  const struct {
    const char* filas;
    std::string lineas;
  } cases[] = {
      {"INSERT INTO productos VALUES (1, '2025-03-09 17:05:03.25+01:00', 'Leche', 2)",
       "ID: 1, Fecha: 2025-03-09 17:05:03.25 +0100 +0100, Nombre: Leche, Cantidad: 2\n"},
      {"INSERT INTO productos VALUES (1, '2025-03-09 16:05:03.25+00:00', 'Leche', 2)",
       "ID: 1, Fecha: 2025-03-09 16:05:03.25 +0000 UTC, Nombre: Leche, Cantidad: 2\n"},
      {"INSERT INTO productos VALUES (1, '2025-03-09 17:05:03+01:00', 'Leche', 2)",
       "ID: 1, Fecha: 2025-03-09 17:05:03 +0100 +0100, Nombre: Leche, Cantidad: 2\n"},
      {"INSERT INTO productos VALUES (3, '2025-03-09 11:05:03.25-05:00', 'Pan', 1);"
       "INSERT INTO productos VALUES (1, '2025-03-09', 'Leche', 2);"
       "INSERT INTO productos VALUES (2, '2025-03-09 17:05:03.123456789+01:00', 'dos\nl\xC3\xADneas', -3);"
       "INSERT INTO productos VALUES (7, '2025-03-09 17:05', '007', 0)",
       "ID: 1, Fecha: 2025-03-09 00:00:00 +0000 UTC, Nombre: Leche, Cantidad: 2\n"
       "ID: 2, Fecha: 2025-03-09 17:05:03.123456789 +0100 +0100, Nombre: dos\nl\xC3\xADneas, "
       "Cantidad: -3\n"
       "ID: 3, Fecha: 2025-03-09 11:05:03.25 -0500 -0500, Nombre: Pan, Cantidad: 1\n"
       "ID: 7, Fecha: 2025-03-09 17:05:00 +0000 UTC, Nombre: 7, Cantidad: 0\n"},
  };
  // Removing the file first keeps rows from earlier cases out. Rows print in id order: ids
  // inserted as 3, 1, 2, 7 print as 1, 2, 3, 7. A zero offset prints as UTC and any other offset
  // doubles as the zone, a bare date prints as midnight UTC, and the name '007' prints as 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filas);
    fs::remove("base_de_Datos.db");
    conTabla(c.filas);
    const Salida s = arrancarCapturando();
    EXPECT_EQ(s.stdout_, c.lineas + kConectado + kVersion);
    EXPECT_EQ(s.llamadas, 1);
  }
}

TEST_F(ArranqueTest, UnreadableRowPrintsOnlyTheMessage) {
  conTabla(
      "INSERT INTO productos VALUES (1, '2025-03-09 17:05:03+01:00', 'Leche', 2);"
      "INSERT INTO productos VALUES (2, 'ayer', 'Pan', 1)");
  const Salida s = arrancarCapturando();
  // Row 2's date cannot be read, so the whole listing fails and readable row 1 is not printed
  // either.
  EXPECT_EQ(s.stdout_, kSinLista + kConectado + kVersion);
  EXPECT_EQ(s.llamadas, 1);
}

TEST_F(ArranqueTest, RowsReadBeforeAFailedStepFollowTheMessage) {
  ejecutar(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, fecha DATE, nombre STRING, cantidad INTEGER);"
      "INSERT INTO t VALUES (1, '2025-03-09 17:05:03+01:00', 'Leche', 2);"
      "INSERT INTO t VALUES (2, '2025-03-09 17:05:03+01:00', 'Pan', 1);"
      "CREATE VIEW productos AS SELECT id, fecha, nombre, "
      "CASE WHEN id = 2 THEN abs(-9223372036854775807 - 1) ELSE cantidad END AS cantidad FROM t");
  // abs of -9223372036854775807 - 1 overflows while row 2 is stepped; row 1, already read, still
  // prints, but after the failure message.
  const Salida s = arrancarCapturando();
  EXPECT_EQ(s.stdout_, kSinLista +
                           "ID: 1, Fecha: 2025-03-09 17:05:03 +0100 +0100, Nombre: Leche, Cantidad: 2\n" +
                           kConectado + kVersion);
  EXPECT_EQ(s.llamadas, 1);
}

TEST_F(ArranqueTest, DirectoryInPlaceOfTheFileEndsStartUp) {
  fs::create_directory("base_de_Datos.db");
  const Salida s = arrancarCapturando();
  // The version query cannot open a directory, so its error text ends start-up with status 1
  // before the server runs, and nothing is created inside the directory.
  EXPECT_EQ(s.stdout_, kSinLista + kConectado + "unable to open database file (14)\n");
  EXPECT_EQ(s.estado, 1);
  EXPECT_EQ(s.llamadas, 0);
  EXPECT_TRUE(fs::is_empty("base_de_Datos.db"));
}

TEST_F(ArranqueTest, FileThatIsNotADatabaseStillStartsTheServer) {
  // The version query reads no page of the file, so only the listing and the
  // (unreported) schema statement fail.
  std::ofstream("base_de_Datos.db") << std::string(200, 'x');
  const Salida s = arrancarCapturando();
  EXPECT_EQ(s.stdout_, kSinLista + kConectado + kVersion);
  EXPECT_EQ(s.llamadas, 1);
  EXPECT_FALSE(tabla_al_iniciar_);
}

TEST(LineaProducto, Format) {
  // Nanoseconds print with trailing zeros trimmed, so 5 gives .000000005 where 250000000 elsewhere
  // gives .25.
  EXPECT_EQ(lineaProducto(Producto{-1, DateTime{0, 5, 0, "UTC"}, "", INT64_MIN}),
            "ID: -1, Fecha: 1970-01-01 00:00:00.000000005 +0000 UTC, Nombre: , Cantidad: "
            "-9223372036854775808\n");
}

}  // namespace
}  // namespace lista
