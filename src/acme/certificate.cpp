/*
 * Reads and writes the PEM cache entries and checks a certificate before it is served. split_pem()
 * cuts text into labelled blocks, and parse_chain() and parse_certified_key() feed those blocks to
 * OpenSSL readers. certified_key_pem() writes the same form back, key first. validity_of() turns
 * the leaf's dates into system-clock times for check_certified_key() and for renewal.
 */
#include "acme/certificate.hpp"

#include <openssl/pem.h>

#include <ctime>

namespace lista::acme {
namespace {

// Never prompt for a pass phrase: an encrypted key is just unreadable.
int no_password(char*, int, int, void*) { return 0; }

// The BIO reads text's bytes in place, so text must outlive it.
OsslPtr<BIO> mem_bio(std::string_view text) {
  return OsslPtr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool is_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "RSA PRIVATE KEY";
}

// The date goes through broken-down UTC and timegm, so the result does not depend on the local
// time zone.
Result<Clock::time_point, std::string> to_time_point(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
    return fail(std::string("certificate: unreadable validity date"));
  return Clock::from_time_t(timegm(&tm));
}

}  // namespace

std::vector<PemBlock> split_pem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  for (;;) {
    std::size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    std::size_t label_start = b + kBegin.size();
    std::size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) break;
    std::string label(text.substr(label_start, label_end - label_start));
    // A "label" that spans a newline is not a BEGIN line, so the search resumes just after
    // "-----BEGIN ".
    if (label.find('\n') != std::string::npos) {
      pos = label_start;
      continue;
    }
    // The END line must repeat the label, for example "-----END CERTIFICATE-----"; without one,
    // nothing after this point is read.
    std::string end_line = "-----END " + label + "-----";
    std::size_t e = text.find(end_line, label_end + 5);
    if (e == std::string_view::npos) break;
    std::size_t stop = e + end_line.size();
    // Each block keeps its BEGIN and END lines plus a newline, so it can be handed alone to a PEM
    // reader.
    blocks.push_back({label, std::string(text.substr(b, stop - b)) + "\n"});
    pos = stop;
  }
  return blocks;
}

Result<std::vector<std::shared_ptr<X509>>, std::string> parse_chain(std::string_view text) {
  std::vector<std::shared_ptr<X509>> chain;
  for (const auto& block : split_pem(text)) {
    // Other blocks, including the entry's key, are skipped. One unreadable certificate fails the
    // whole chain.
    if (block.label != "CERTIFICATE") continue;
    auto bio = mem_bio(block.text);
    OsslPtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    if (!cert) return fail(std::string("certificate: unreadable certificate in chain"));
    chain.push_back(share(std::move(cert)));
  }
  if (chain.empty()) return fail(std::string("certificate: no certificate found"));
  return chain;
}

Result<http::CertifiedKey, std::string> parse_certified_key(std::string_view text) {
  auto blocks = split_pem(text);
  if (blocks.empty() || !is_key_label(blocks.front().label))
    return fail(std::string("certificate: entry does not start with a private key"));
  auto bio = mem_bio(blocks.front().text);
  OsslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!key) return fail(std::string("certificate: unreadable private key"));
  // Only the first block may be the key; the certificates are then gathered from the whole text.
  auto chain = parse_chain(text);
  if (!chain) return fail(chain.error());
  http::CertifiedKey ck;
  ck.key = share(std::move(key));
  ck.chain = std::move(*chain);
  return ck;
}

std::string certificate_pem(X509* cert) {
  OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  // Returns an empty string when the BIO or the write fails.
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string certified_key_pem(const http::CertifiedKey& ck) {
  std::string out = private_key_pem(ck.key.get());
  for (const auto& cert : ck.chain) out += certificate_pem(cert.get());
  return out;
}

Result<Validity, std::string> validity_of(const X509* cert) {
  auto nb = to_time_point(X509_get0_notBefore(cert));
  if (!nb) return fail(nb.error());
  auto na = to_time_point(X509_get0_notAfter(cert));
  if (!na) return fail(na.error());
  return Validity{*nb, *na};
}

Result<Ok, std::string> check_certified_key(const http::CertifiedKey& ck, std::string_view host, KeyType type,
                                            Clock::time_point now) {
  // The checks run in order (dates, host, key type, key match) and the first failure is returned.
  // A now equal to not_after already counts as expired.
  if (ck.chain.empty() || !ck.key) return fail(std::string("certificate: empty chain"));
  X509* leaf = ck.chain.front().get();
  auto v = validity_of(leaf);
  if (!v) return fail(v.error());
  if (now < v->not_before) return fail(std::string("certificate: not valid yet"));
  if (now >= v->not_after) return fail(std::string("certificate: expired"));
  // Flags 0 keeps OpenSSL's default name matching, under which a wildcard leaf can match the host.
  if (X509_check_host(leaf, host.data(), host.size(), 0, nullptr) != 1)
    return fail("certificate: not valid for \"" + std::string(host) + "\"");
  if (!key_is(ck.key.get(), type)) return fail(std::string("certificate: wrong key type"));
  if (X509_check_private_key(leaf, ck.key.get()) != 1)
    return fail(std::string("certificate: private key does not match"));
  return Ok{};
}

}  // namespace lista::acme
