#include "app/iniciar_servidor.hpp"

#include <memory>
#include <string>
#include <thread>

#include "acme/cert_manager.hpp"
#include "api/productos.hpp"
#include "app/build_settings.hpp"
#include "common/console.hpp"
#include "common/textos.hpp"
#include "net/server.hpp"
#include "routing/router.hpp"
#include "routing/static_files.hpp"

namespace lista {

void iniciarServidor() {
  // 1. The router and the static files of the working directory.
  auto fs = std::make_shared<routing::StaticFiles>(".");
  auto mux = std::make_shared<routing::Router>();
  mux->handle("/", fs);
  mux->handle("/productos", std::make_shared<http::FunctionHandler>(api::GetDatos));
  mux->handle("/insertar", std::make_shared<http::FunctionHandler>(api::InsertarProducto));

  // 2. The certificate manager, shared by both servers.
  acme::CertManagerSettings ajustesCert;
  ajustesCert.hosts = {std::string(ajustes::kHostPublico)};
  ajustesCert.cache_dir = "certs";
  ajustesCert.directory_url = std::string(ajustes::kDirectorioAcme);
  ajustesCert.accept_terms = true;
  auto certManager = std::make_shared<acme::CertManager>(std::move(ajustesCert));

  // 3-4. The servers' event loops and worker pool; they live as long as the process.
  static net::Server servidor;

  // The port-80 task: challenges and the redirect to HTTPS.
  std::thread([certManager] {
    console::printLine(textos::kEscuchandoHttp);
    auto desafios = certManager->challenge_handler();
    std::string error = servidor.serve_plain(80, desafios);
    console::fatal(std::string(textos::kErrorServidorHttp) + error);
  }).detach();

  console::printLine(textos::kEscuchandoHttps);
  std::string error = servidor.serve_tls(443, mux, certManager);
  console::fatal(std::string(textos::kErrorServidorHttps) + error);
}

}  // namespace lista
