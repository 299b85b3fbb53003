// Fuzzes the PEM readers used for cache entries and downloaded chains, and
// the checks run on what they return.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/certificate.hpp"
#include "acme/renewal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace lista::acme;
  (void)split_pem(text);
  if (auto chain = parse_chain(text); chain.ok()) {
    for (const auto& cert : *chain) {
      if (auto v = validity_of(cert.get()); v.ok()) (void)renewal_start(*v, 0.5);
    }
  }
  if (auto ck = parse_certified_key(text); ck.ok()) {
    (void)check_certified_key(*ck, "compras.example.org", KeyType::kEcdsaP256, Clock::now());
    (void)certified_key_pem(*ck);
  }
  return 0;
}
