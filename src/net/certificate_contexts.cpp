/*
 * Caches one server SSL_CTX per certified key, found by the key's address and checked through a
 * weak pointer. Entries whose key was released are dropped when a new context is made.
 */
#include "net/certificate_contexts.hpp"

#include <iterator>

namespace lista::net {
namespace {

std::shared_ptr<SSL_CTX> make_context(const http::CertifiedKey& cert, const std::function<void(SSL_CTX*)>& configure) {
  if (cert.chain.empty() || !cert.key) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return nullptr;
  configure(ctx.get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain) return nullptr;
  for (std::size_t i = 1; i < cert.chain.size(); ++i) sk_X509_push(chain, cert.chain[i].get());
  // The leaf becomes the certificate and the rest the extra chain. The final 1 lets it replace a
  // certificate configure may have set.
  const int ok = SSL_CTX_use_cert_and_key(ctx.get(), cert.chain[0].get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);  // the context took its own references
  return ok == 1 ? ctx : nullptr;
}

}  // namespace

std::shared_ptr<SSL_CTX> CertificateContexts::context_for(const std::shared_ptr<const http::CertifiedKey>& cert) {
  if (!cert) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(cert.get());
  // Requires that the weak pointer still leads to this very object, so a new key at a freed key's
  // address misses.
  if (it != entries_.end() && it->second.cert.lock() == cert) return it->second.ctx;
  // Replaced certificates (renewals, challenge certificates) leave with the
  // next new one.
  for (auto e = entries_.begin(); e != entries_.end();) {
    e = e->second.cert.expired() ? entries_.erase(e) : std::next(e);
  }
  std::shared_ptr<SSL_CTX> ctx = make_context(*cert, configure_);
  if (ctx) entries_[cert.get()] = Entry{cert, ctx};
  return ctx;
}

}  // namespace lista::net
