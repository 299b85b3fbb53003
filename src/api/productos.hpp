// The product endpoints: GetDatos answers /productos (the whole list as JSON)
// and InsertarProducto answers /insertar (adds one product). Both have the
// shape of an http::HandlerFunc, check the method themselves (the router
// sends every method here) and, once a request passes the checks, open their
// own database handle in the working directory, run one store operation and
// close the handle before returning. Safe to call from several threads at
// once; both may wait on the database (up to its 5 s busy wait), so the
// server must run them off its event loop.
#pragma once

#include <cstddef>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace lista::api {

// Largest insert request body accepted (1 MiB); larger ones get 413.
inline constexpr std::size_t kMaxCuerpoInsertar = 1024 * 1024;

// GET: 200 "application/json" with the list document and LF. Other methods:
// 405. A store failure: 500 and "Error al abrir la base de datos." on
// standard output. A list that cannot be rendered: 500 with the reason.
void GetDatos(http::Reply& reply, const http::Request& request);

// POST with {"producto":..,"cantidad":..}: stores the product stamped with
// the current local time, then 200 {"estado":"correcto"}. Other methods: 405;
// an unreadable body: 400; a body over kMaxCuerpoInsertar: 413; a failed
// insert: 500. Only 200 stores a row. The service's own inserts run one at a
// time, so concurrent requests do not fail on each other's write lock.
void InsertarProducto(http::Reply& reply, const http::Request& request);

}  // namespace lista::api
