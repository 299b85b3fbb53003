// iniciarServidor: builds the router, the static files, the certificate
// manager and both servers, and runs them. It never returns: when a server
// stops, the process ends with a fatal log line and exit status 1.
#pragma once

namespace lista {

[[noreturn]] void iniciarServidor();

}  // namespace lista
