/*
 * Creates, fills and reads the table productos. InsertarProducto stores a product with its date as
 * text from formatStored, and ObtenerLista selects every row and reads each one through leerFila.
 * leerFila tries the cursor's direct integer and text reads first, then falls back to Value
 * conversions, whose failures are worded by conversionError.
 */
#include "store/lista.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

namespace lista {

// The column fecha is declared DATE, so the cursor reads its text as a date-time.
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
  // Indexed by the alternative that v holds, so these names must keep the order of Value's
  // alternatives.
  static constexpr std::array<std::string_view, 6> kNames = {"NULL", "integer", "double",
                                                             "text", "bytes",   "date-time"};
  return kNames[v.index()];
}

db::Error conversionError(const db::Cursor& filas, int column, const db::Value& v, std::string_view field) {
  // For example: conversion error on column 3 (cantidad): cannot store text value "dos" into
  // Cantidad. Only text values are quoted, and the code is always 0.
  std::string text = "conversion error on column " + std::to_string(column) + " (" +
                     filas.columnName(column) + "): cannot store " + std::string(storageName(v)) + " value";
  if (const auto* s = std::get_if<std::string>(&v)) text += " \"" + *s + "\"";
  text += " into " + std::string(field);
  return {0, std::move(text)};
}

// Column `column` of the current row as an integer: directly when it is
// stored as one, otherwise by the general conversion.
std::optional<db::Error> leerEntero(const db::Cursor& filas, int column, std::string_view field,
                                    std::int64_t& out) {
  if (auto value = filas.integerColumn(column)) {
    out = *value;
    return std::nullopt;
  }
  const db::Value v = filas.column(column);
  const auto converted = db::asInteger(v);
  if (!converted) return conversionError(filas, column, v, field);
  out = *converted;
  return std::nullopt;
}

// Reads the current row of `filas` into `p`. The usual row (integers,
// a date-time text, a text) is read directly; anything else goes through the
// general conversions, which also word the errors.
std::optional<db::Error> leerFila(const db::Cursor& filas, Producto& p) {
  if (auto error = leerEntero(filas, 0, "Id", p.Id)) return error;

  std::optional<DateTime> fecha_leida;
  // parseStored runs only for a column declared as a date-time, as in column(). Text that does not
  // parse falls through to column(), which yields a string and so a conversion error.
  if (filas.isDateColumn(1)) {
    if (auto text = filas.textColumn(1)) fecha_leida = parseStored(*text);
  }
  if (fecha_leida) {
    p.Fecha = std::move(*fecha_leida);
  } else {
    db::Value fecha = filas.column(1);
    auto* fecha_value = std::get_if<DateTime>(&fecha);
    if (fecha_value == nullptr) return conversionError(filas, 1, fecha, "Fecha");
    p.Fecha = std::move(*fecha_value);
  }

  std::optional<std::string_view> nombre_texto;
  // A name column declared as a date-time would come back from column() as a DateTime, so the
  // direct text read is skipped and asText decides.
  if (!filas.isDateColumn(2)) nombre_texto = filas.textColumn(2);
  if (nombre_texto) {
    p.Nombre.assign(*nombre_texto);
  } else {
    db::Value nombre = filas.column(2);
    auto nombre_value = db::asText(nombre);
    if (!nombre_value) return conversionError(filas, 2, nombre, "Nombre");
    p.Nombre = std::move(*nombre_value);
  }

  return leerEntero(filas, 3, "Cantidad", p.Cantidad);
}

}  // namespace

std::pair<std::int64_t, std::optional<db::Error>> InsertarProducto(db::Database& db, const Producto& p) {
  // The order of the values matches the three placeholders in kInsertar.
  auto r = db.exec(kInsertar, {formatStored(p.Fecha), p.Nombre, p.Cantidad});
  if (!r) return {0, std::move(r.error())};
  return {r->last_insert_id, std::nullopt};
}

std::pair<std::optional<std::vector<Producto>>, std::optional<db::Error>> ObtenerLista(db::Database& db) {
  auto filas = db.query(kSeleccionar);
  if (!filas) return {std::nullopt, std::move(filas.error())};

  std::vector<Producto> productos;
  while (filas->next()) {
    // The product is appended before it is read; on a failed conversion the whole list is dropped.
    if (auto error = leerFila(*filas, productos.emplace_back())) return {std::nullopt, std::move(*error)};
  }
  std::optional<std::vector<Producto>> lista;
  // An empty table yields no list rather than an empty one.
  if (!productos.empty()) lista = std::move(productos);
  // A step failure after some rows returns those rows together with the error.
  return {std::move(lista), filas->error()};
}

}  // namespace lista
