#include "api/productos.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "api/json_reader.hpp"
#include "api/json_writer.hpp"
#include "common/console.hpp"
#include "common/datetime.hpp"
#include "common/textos.hpp"
#include "store/database.hpp"
#include "store/lista.hpp"

namespace lista::api {
namespace {

// Serializes the service's own inserts. SQLite's busy wait polls and is not
// fair: in a burst of concurrent inserts one writer can lose every retry for
// the whole 5 s and fail. Taking turns here keeps the service's inserts from
// failing on each other's locks; only other writers can make one wait.
std::mutex& insertMutex() {
  static std::mutex m;
  return m;
}

// Opens a handle, inserts, closes. False when the row was not stored.
bool guardar(const RespuestaProducto& paquete) {
  std::lock_guard<std::mutex> lock(insertMutex());
  auto db = abrirBaseDatos();
  if (!db) return false;
  // Stamped inside the turn, so the dates follow the order of the ids.
  Producto producto{0, DateTime::now(), paquete.Producto, paquete.Cantidad};
  auto [id, error] = lista::InsertarProducto(*db, producto);
  (void)id;
  db->close();
  return !error;
}

}  // namespace

void GetDatos(http::Reply& reply, const http::Request& request) {
  if (request.method != "GET") {
    http::error_reply(reply, 405, textos::kMetodoNoPermitido);
    return;
  }
  auto db = abrirBaseDatos();
  if (!db) {
    console::printLine(textos::kErrorAbrirBase);
    http::error_reply(reply, 500, textos::kErrorAbrirBase);
    return;
  }
  auto [productos, error] = ObtenerLista(*db);
  db->close();
  if (error) {
    // A partial or empty list would pass for the real one: refuse instead.
    console::printLine(textos::kErrorAbrirBase);
    http::error_reply(reply, 500, textos::kErrorAbrirBase);
    return;
  }
  auto body = renderDataWrapper(DataWrapper{std::move(productos)});
  if (!body) {
    http::error_reply(reply, 500, body.error());
    return;
  }
  reply.headers().set("Content-Type", "application/json");
  reply.write(std::move(*body));
}

void InsertarProducto(http::Reply& reply, const http::Request& request) {
  if (request.method != "POST") {
    http::error_reply(reply, 405, textos::kMetodoNoPermitido);
    return;
  }
  if (request.body_too_large || request.body.size() > kMaxCuerpoInsertar) {
    http::error_reply(reply, 413, textos::kCuerpoDemasiadoGrande);
    return;
  }
  auto paquete = readRespuestaProducto(request.body);
  if (!paquete) {
    http::error_reply(reply, 400, textos::kCuerpoNoValido);
    return;
  }
  if (!guardar(*paquete)) {
    http::error_reply(reply, 500, textos::kNoSeGuardo);
    return;
  }
  reply.set_status(200);
  reply.write(textos::kEstadoCorrecto);
}

}  // namespace lista::api
