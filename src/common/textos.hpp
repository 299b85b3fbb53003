// Every text that users and operators see, in one place, so that the code
// and the tests compare against the same bytes.
#pragma once

#include <string_view>

namespace lista::textos {

// Start-up.
inline constexpr std::string_view kListaNoObtenida = "No se pudo obtener la lista de elementos.";
inline constexpr std::string_view kConectado = "Conectado a la base de datos SQLite correctamente.";
inline constexpr std::string_view kVersionSQLite = "Versi\xC3\xB3n de SQLite: ";  // + version

// Product endpoints.
inline constexpr std::string_view kMetodoNoPermitido = "M\xC3\xA9todo no permitido";
inline constexpr std::string_view kCuerpoNoValido = "Cuerpo JSON no v\xC3\xA1lido.";
inline constexpr std::string_view kErrorAbrirBase = "Error al abrir la base de datos.";
inline constexpr std::string_view kNoSeGuardo = "No se pudo guardar el producto.";
inline constexpr std::string_view kCuerpoDemasiadoGrande = "Cuerpo demasiado grande.";
inline constexpr std::string_view kEstadoCorrecto = R"({"estado":"correcto"})";

// Listeners.
inline constexpr std::string_view kEscuchandoHttps = "Escuchando HTTPS en puerto :443...";
inline constexpr std::string_view kEscuchandoHttp =
    "Escuchando HTTP en puerto :80 (redirecci\xC3\xB3n y certs)...";
inline constexpr std::string_view kErrorServidorHttps = "Error en servidor HTTPS :443: ";  // + reason
inline constexpr std::string_view kErrorServidorHttp = "Error en servidor HTTP :80: ";    // + reason

}  // namespace lista::textos
