#include "store/arranque.hpp"

#include <optional>

#include "common/console.hpp"
#include "common/textos.hpp"

namespace lista {

std::string lineaProducto(const Producto& elemento) {
  std::string line = "ID: ";
  line += std::to_string(elemento.Id);
  line += ", Fecha: ";
  line += formatConsole(elemento.Fecha);
  line += ", Nombre: ";
  line += elemento.Nombre;
  line += ", Cantidad: ";
  line += std::to_string(elemento.Cantidad);
  line += '\n';
  return line;
}

int arrancar(const std::function<void()>& iniciarServidor) {
  // The handle touches no file; its first statement opens the connection.
  std::optional<db::Database> db = abrirBaseDatos();
  if (!db) return kEstadoArranqueFallido;

  // The list is read before the table is created, so a new file reports the
  // missing table here and only the fixed message is shown.
  auto [productos, error] = ObtenerLista(*db);
  if (error) console::printLine(textos::kListaNoObtenida);
  // A step that failed midway still returns the rows read before it.
  if (productos) {
    for (const Producto& elemento : *productos) console::print(lineaProducto(elemento));
  }

  // From here on `db` is closed by its destructor whenever start-up returns.
  console::printLine(textos::kConectado);

  auto verSQLite = db->queryText("select sqlite_version()");
  if (!verSQLite) {
    console::printLine(verSQLite.error().text);
    return kEstadoArranqueFallido;
  }
  console::printLine(std::string(textos::kVersionSQLite) + *verSQLite);

  // Its outcome is deliberately not examined: the store reports its own
  // errors later.
  (void)db->exec(crearTabla);

  iniciarServidor();
  return 0;
}

}  // namespace lista
