// Start-up of the service: lists the stored products and the engine version
// on standard output, creates the table when it is missing, and hands the
// process over to the web service. Runs once, on the main thread, before any
// server exists.
#pragma once

#include <functional>
#include <string>

#include "store/lista.hpp"

namespace lista {

// The exit status when start-up ends early: the handle cannot be made, or the
// version query fails.
inline constexpr int kEstadoArranqueFallido = 1;

// The console line of one product, line feed included:
// "ID: 1, Fecha: 2025-03-09 17:05:03.25 +0100 +0100, Nombre: Leche, Cantidad: 2\n".
std::string lineaProducto(const Producto& elemento);

// The start-up sequence on "./base_de_Datos.db" in the working directory.
// Calls iniciarServidor, which normally never returns, once the table exists.
// Returns the exit status: kEstadoArranqueFallido after an early end, 0 if
// iniciarServidor ever returns.
int arrancar(const std::function<void()>& iniciarServidor);

}  // namespace lista
