/*
 * Normalises host names to their ASCII form with ICU's UTS #46 processor, keeps the normalised
 * hosts certificates may be obtained for, and picks an ECDSA or RSA key from what a TLS client
 * hello advertises. The ICU processor is built on first use and shared by all callers. If it
 * cannot be opened, every conversion fails, so the allow-list ends up empty.
 */
#include "acme/host_policy.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

namespace lista::acme {
namespace {

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* idna() {
  // A function-local static is initialised once even with concurrent callers. A failed open stores
  // nullptr, and no later call retries it.
  static const std::unique_ptr<UIDNA, IdnaDeleter> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    uint32_t options = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                       UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
    UIDNA* p = uidna_openUTS46(options, &status);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? p : nullptr);
  }();
  return instance.get();
}

constexpr std::uint16_t kSecp256r1 = 23;

bool is_ecdsa_scheme(std::uint16_t s) {
  // ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, ecdsa_secp521r1_sha512, ecdsa_sha1.
  return s == 0x0403 || s == 0x0503 || s == 0x0603 || s == 0x0203;
}

}  // namespace

Result<std::string, std::string> to_ascii_host(std::string_view name) {
  const UIDNA* uts46 = idna();
  // Refuses outright when the processor is unavailable or the name is longer than 1024 bytes.
  if (uts46 == nullptr || name.size() > 1024) {
    return fail("host \"" + std::string(name) + "\" cannot be processed");
  }
  char out[1100];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = uidna_nameToASCII_UTF8(uts46, name.data(), static_cast<int32_t>(name.size()), out, sizeof out,
                                       &info, &status);
  // Both the ICU status and the per-label error bits must be clear, because UTS #46 rule
  // violations are reported in info.errors, not in status.
  if (U_FAILURE(status) || info.errors != 0) {
    return fail("host \"" + std::string(name) + "\" is not a valid domain name");
  }
  return std::string(out, static_cast<std::size_t>(len));
}

AllowList::AllowList(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (auto ascii = to_ascii_host(h)) names_.push_back(std::move(*ascii));
  }
}

Result<Ok, std::string> AllowList::check(std::string_view host) const {
  // Compares bytes exactly, so a caller must pass the ASCII form that to_ascii_host produces for a
  // stored name to match.
  if (std::find(names_.begin(), names_.end(), host) != names_.end()) return Ok{};
  return fail("host \"" + std::string(host) + "\" is not on the certificate allow-list");
}

KeyType choose_key_type(const http::ClientHello& hello) {
  const auto& schemes = hello.signature_schemes;
  const auto& groups = hello.supported_groups;
  // An empty list counts as no restriction. A hello that lists neither schemes nor groups still
  // gets P-256 if it offers an ECDHE-ECDSA suite.
  bool sig_ok = schemes.empty() || std::any_of(schemes.begin(), schemes.end(), is_ecdsa_scheme);
  bool group_ok = groups.empty() || std::find(groups.begin(), groups.end(), kSecp256r1) != groups.end();
  if (sig_ok && group_ok && hello.offers_ecdhe_ecdsa_suite) return KeyType::kEcdsaP256;
  return KeyType::kRsa2048;
}

}  // namespace lista::acme
