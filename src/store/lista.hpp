// The product list store: the record Producto and the two operations on the
// table productos. Each runs exactly one statement on the handle it is given;
// neither opens, closes, prints or retries. Stateless; callable from any
// thread with its own handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/datetime.hpp"
#include "store/database.hpp"

namespace lista {

struct Producto {
  std::int64_t Id = 0;
  DateTime Fecha;
  std::string Nombre;
  std::int64_t Cantidad = 0;
};

// The list reply document. An absent list (nullopt) differs from an empty one.
struct DataWrapper {
  std::optional<std::vector<Producto>> Productos;
};

// The schema statement (158 bytes).
extern const std::string_view crearTabla;

// Inserts the product (its Id is ignored); returns the new row id, or 0 and
// the error.
std::pair<std::int64_t, std::optional<db::Error>> InsertarProducto(db::Database& db, const Producto& p);

// Every stored product in ascending id. No rows: absent list, no error. A
// failed step after k rows: the k rows read so far and the error. A failed
// query or conversion: absent list and the error.
std::pair<std::optional<std::vector<Producto>>, std::optional<db::Error>> ObtenerLista(db::Database& db);

}  // namespace lista
