#include "store/lista.hpp"

#include <array>
#include <utility>
#include <variant>

namespace lista {

const std::string_view crearTabla =
    "CREATE TABLE IF NOT EXISTS productos (\n"
    "\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    fecha DATE NOT NULL,\n"
    "    nombre STRING NOT NULL,\n"
    "    cantidad INTEGER NOT NULL\n"
    "  ) \n"
    "  ";

namespace {

constexpr std::string_view kInsertar = "INSERT INTO productos (fecha,nombre,cantidad) VALUES (?, ?, ?);";
constexpr std::string_view kSeleccionar = "SELECT id, fecha, nombre, cantidad FROM productos";

std::string_view storageName(const db::Value& v) {
  static constexpr std::array<std::string_view, 6> kNames = {"NULL", "integer", "double",
                                                             "text", "bytes",   "date-time"};
  return kNames[v.index()];
}

db::Error conversionError(const db::Cursor& filas, int column, const db::Value& v, std::string_view field) {
  std::string text = "conversion error on column " + std::to_string(column) + " (" +
                     filas.columnName(column) + "): cannot store " + std::string(storageName(v)) + " value";
  if (const auto* s = std::get_if<std::string>(&v)) text += " \"" + *s + "\"";
  text += " into " + std::string(field);
  return {0, std::move(text)};
}

// Reads the current row of `filas` into a Producto.
Result<Producto, db::Error> leerFila(const db::Cursor& filas) {
  Producto p;

  const db::Value id = filas.column(0);
  const auto id_value = db::asInteger(id);
  if (!id_value) return fail(conversionError(filas, 0, id, "Id"));
  p.Id = *id_value;

  db::Value fecha = filas.column(1);
  auto* fecha_value = std::get_if<DateTime>(&fecha);
  if (fecha_value == nullptr) return fail(conversionError(filas, 1, fecha, "Fecha"));
  p.Fecha = std::move(*fecha_value);

  db::Value nombre = filas.column(2);
  if (auto* text = std::get_if<std::string>(&nombre)) {
    p.Nombre = std::move(*text);  // the usual case, without a copy
  } else {
    auto nombre_value = db::asText(nombre);
    if (!nombre_value) return fail(conversionError(filas, 2, nombre, "Nombre"));
    p.Nombre = std::move(*nombre_value);
  }

  const db::Value cantidad = filas.column(3);
  const auto cantidad_value = db::asInteger(cantidad);
  if (!cantidad_value) return fail(conversionError(filas, 3, cantidad, "Cantidad"));
  p.Cantidad = *cantidad_value;

  return p;
}

}  // namespace

std::pair<std::int64_t, std::optional<db::Error>> InsertarProducto(db::Database& db, const Producto& p) {
  auto r = db.exec(kInsertar, {formatStored(p.Fecha), p.Nombre, p.Cantidad});
  if (!r) return {0, std::move(r.error())};
  return {r->last_insert_id, std::nullopt};
}

std::pair<std::optional<std::vector<Producto>>, std::optional<db::Error>> ObtenerLista(db::Database& db) {
  auto filas = db.query(kSeleccionar);
  if (!filas) return {std::nullopt, std::move(filas.error())};

  std::vector<Producto> productos;
  while (filas->next()) {
    auto p = leerFila(*filas);
    if (!p) return {std::nullopt, std::move(p.error())};
    productos.push_back(std::move(p.value()));
  }
  std::optional<std::vector<Producto>> lista;
  if (!productos.empty()) lista = std::move(productos);
  return {std::move(lista), filas->error()};
}

}  // namespace lista
