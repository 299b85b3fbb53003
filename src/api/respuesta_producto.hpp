// RespuestaProducto: one decoded insert request ({"producto":..,"cantidad":..}).
// A fresh value holds the empty name and 0; members the request leaves out
// keep these values. A plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace lista {

struct RespuestaProducto {
  std::string Producto;       // "producto": UTF-8 text
  std::int64_t Cantidad = 0;  // "cantidad"
};

}  // namespace lista
