// Reading a TLS ClientHello from inside OpenSSL's client-hello callback.
#pragma once

#include <openssl/ssl.h>

#include "http/tls_hello.hpp"

namespace lista::net {

// Fills the server name, ALPN offers, signature schemes, groups and cipher
// suites of the hello being processed on `ssl`.
http::ClientHello read_client_hello(SSL* ssl);

}  // namespace lista::net
