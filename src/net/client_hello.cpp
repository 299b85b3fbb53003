/*
 * Reads a ClientHello in OpenSSL's client-hello callback. It parses the raw bodies of the
 * server_name, ALPN, signature_algorithms and supported_groups extensions by their length
 * prefixes. Any length running past the data ends that walk, keeping only what came before.
 */
#include "net/client_hello.hpp"

#include <openssl/tls1.h>

#include <cstddef>

namespace lista::net {
namespace {

// The extension's body, or {nullptr, 0} when absent.
bool extension(SSL* ssl, unsigned type, const unsigned char*& p, std::size_t& len) {
  return SSL_client_hello_get0_ext(ssl, type, &p, &len) == 1 && p != nullptr;
}

std::size_t u16(const unsigned char* p) { return (static_cast<std::size_t>(p[0]) << 8) | p[1]; }

void read_u16_list(SSL* ssl, unsigned type, std::vector<std::uint16_t>& out) {
  const unsigned char* p;
  std::size_t len;
  if (!extension(ssl, type, p, len) || len < 2) return;
  std::size_t n = u16(p);
  // A list length beyond the extension drops the whole list. An odd length leaves the lone last
  // byte unread: n 5 reads two entries.
  if (n + 2 > len) return;
  for (std::size_t i = 2; i + 1 < n + 2; i += 2) out.push_back(static_cast<std::uint16_t>(u16(p + i)));
}

}  // namespace

http::ClientHello read_client_hello(SSL* ssl) {
  http::ClientHello hello;
  const unsigned char* p;
  std::size_t len;
  // server_name: list length, then entries of type(1) length(2) name.
  if (extension(ssl, TLSEXT_TYPE_server_name, p, len) && len >= 2) {
    std::size_t list = u16(p);
    std::size_t i = 2;
    // Continues while a 3-byte entry head fits inside both data and list. The first host_name
    // entry is taken and other types are skipped.
    while (i + 3 <= len && i < list + 2) {
      unsigned type = p[i];
      std::size_t n = u16(p + i + 1);
      if (i + 3 + n > len) break;
      if (type == TLSEXT_NAMETYPE_host_name) {
        hello.server_name.assign(reinterpret_cast<const char*>(p + i + 3), n);
        break;
      }
      i += 3 + n;
    }
  }
  // ALPN: list length, then 1-byte-length strings.
  if (extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, p, len) && len >= 2) {
    // A list length longer than the extension is clipped to it. A string running past end stops
    // the walk.
    std::size_t end = std::min(len, u16(p) + 2);
    for (std::size_t i = 2; i < end;) {
      std::size_t n = p[i];
      if (i + 1 + n > end) break;
      hello.protocols.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
  }
  read_u16_list(ssl, TLSEXT_TYPE_signature_algorithms, hello.signature_schemes);
  read_u16_list(ssl, TLSEXT_TYPE_supported_groups, hello.supported_groups);

  const unsigned char* suites;
  std::size_t n = SSL_client_hello_get0_ciphers(ssl, &suites);
  hello.cipher_suites.reserve(n / 2);
  // Suites are 2-byte big-endian codes; an odd trailing byte is ignored.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    hello.cipher_suites.push_back(static_cast<std::uint16_t>(u16(suites + i)));
    // TLS 1.3 suites (0x13xx) name no key exchange and never count here;
    // one match settles it.
    if (hello.offers_ecdhe_ecdsa_suite || suites[i] == 0x13) continue;
    // Codes OpenSSL does not know give null and never count.
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, suites + i);
    if (c && SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe && SSL_CIPHER_get_auth_nid(c) == NID_auth_ecdsa) {
      hello.offers_ecdhe_ecdsa_suite = true;
    }
  }
  return hello;
}

}  // namespace lista::net
