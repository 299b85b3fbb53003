// Server: the HTTPS and HTTP listeners of the service. One object owns the
// event loops (one thread each) and the worker pool for handlers that may
// block. serve_tls / serve_plain block the calling thread for as long as
// their listener runs and return only with the error that stopped it. Both
// may run at once, from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/tls_hello.hpp"
#include "net/limits.hpp"

namespace lista::net {

struct ServerOptions {
  unsigned io_threads = 0;       // 0: one per core the process may run on
  unsigned worker_threads = 32;  // handlers that may block (database busy wait)
  Limits limits;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // TLS on `port` of every local address, ALPN "h2", "http/1.1", "acme-tls/1";
  // the certificate of every handshake comes from `certificates`.
  std::string serve_tls(std::uint16_t port, std::shared_ptr<http::Handler> handler,
                        std::shared_ptr<http::CertificateSource> certificates);
  // Plain HTTP/1.1 on `port` of every local address.
  std::string serve_plain(std::uint16_t port, std::shared_ptr<http::Handler> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lista::net
