/*
 * Tests three pieces of host handling as tables of inputs and expected outcomes: the allow list of
 * host names, the UTS 46 conversion of a name to its ASCII form, and the choice of certificate key
 * type from a TLS ClientHello. AllowList normalises its configured names once, when it is built.
 * check() then compares a requested host against those stored forms byte for byte, with no
 * normalisation of its own. choose_key_type is given a hello filled in field by field, so each row
 * varies only the signature schemes, the groups and the ECDSA-suite flag.
 */
#include "acme/host_policy.hpp"

#include <gtest/gtest.h>

namespace lista::acme {
namespace {

TEST(AllowList, NormalisesNamesAndDropsInvalidOnes) {
  // The literal is split so the hex escape ends before the letter c, which would otherwise be read
  // as one more hex digit; the compiler joins the pieces into one name.
  AllowList list({"Compras.Example.ORG",
                  "b\xC3\xBC"
                  "cher.example",
                  "exa_mple.com", "", "trailing.example."});
  // Upper case folded, non-ASCII to Punycode, STD3-invalid and empty names
  // dropped (never silently "repaired"), a trailing dot kept as given.
  EXPECT_EQ(list.names(),
            (std::vector<std::string>{"compras.example.org", "xn--bcher-kva.example", "trailing.example."}));
  // A port suffix, a different letter case or a missing trailing dot each make a different host,
  // so check() refuses them all.
  struct Row {
    const char* host;
    bool allowed;
  } rows[] = {
      {"compras.example.org", true},
      {"Compras.Example.ORG", false},  // checked exactly as given
      {"compras.example.org:80", false},
      {"xn--bcher-kva.example", true},
      {"example.com", false},  // what a lenient mapping of exa_mple.com would give
      {"exa_mple.com", false},
      {"trailing.example.", true},
      {"trailing.example", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(list.check(row.host).ok(), row.allowed) << row.host;
  }
}

TEST(AllowList, RefusalNamesTheHostInQuotes) {
  AllowList list({"compras.example.org"});
  auto r = list.check("otro.example.org");
  ASSERT_FALSE(r.ok());
  // Only the quoted host is fixed here; the rest of the refusal wording is free to change.
  EXPECT_NE(r.error().find("\"otro.example.org\""), std::string::npos) << r.error();
}

TEST(ToAsciiHost, Uts46Table) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: must fail
  } rows[] = {
      {"Compras.Example.ORG", "compras.example.org"},
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},          // nontransitional: sharp s kept
      {"\xEF\xBC\xA5\xEF\xBC\xB8.com", "ex.com"},  // fullwidth letters
      {"exa_mple.com", nullptr},
      {"exa mple.com", nullptr},
      {"a/b.com", nullptr},
      {"-bad.example", nullptr},
      {"a..b", nullptr},
      {"a\xE2\x80\x8D"
       "b.com",
       nullptr},  // ZWJ outside its CONTEXTJ rule
  };
  for (const auto& row : rows) {
    auto r = to_ascii_host(row.in);
    if (row.out == nullptr) {
      // The ternary prints the converted text only when the call wrongly succeeded, so a failed
      // result is never dereferenced.
      EXPECT_FALSE(r.ok()) << row.in << " -> " << (r.ok() ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << row.in << ": " << r.error();
      EXPECT_EQ(*r, row.out);
    }
  }
}

TEST(ChooseKeyType, Table) {
  const std::uint16_t kEcdsaP256Sha256 = 0x0403, kRsaPssSha256 = 0x0804, kRsaPkcs1 = 0x0401;
  const std::uint16_t kX25519 = 29, kP256 = 23, kP384 = 24;
  struct Row {
    const char* why;
    std::vector<std::uint16_t> sigalgs;
    std::vector<std::uint16_t> groups;
    bool ecdsa_suite;
    KeyType want;
  } rows[] = {
      {"modern client", {kEcdsaP256Sha256, kRsaPssSha256}, {kX25519, kP256}, true, KeyType::kEcdsaP256},
      {"no lists at all, ECDSA suite", {}, {}, true, KeyType::kEcdsaP256},
      {"TLS 1.3 suites only", {kEcdsaP256Sha256}, {kP256}, false, KeyType::kRsa2048},
      {"no ECDSA signature scheme", {kRsaPssSha256, kRsaPkcs1}, {kP256}, true, KeyType::kRsa2048},
      {"groups without P-256", {kEcdsaP256Sha256}, {kX25519, kP384}, true, KeyType::kRsa2048},
      {"P-384 scheme is still ECDSA", {0x0503}, {kP256}, true, KeyType::kEcdsaP256},
  };
  // In these rows P-256 is chosen only when the ECDSA-suite flag is set and the client either
  // sends neither list or offers some ECDSA scheme, of any curve, together with the P-256 group.
  // Anything less falls back to RSA 2048.
  for (const auto& row : rows) {
    http::ClientHello hello;
    hello.server_name = "compras.example.org";
    hello.signature_schemes = row.sigalgs;
    hello.supported_groups = row.groups;
    hello.offers_ecdhe_ecdsa_suite = row.ecdsa_suite;
    EXPECT_EQ(choose_key_type(hello), row.want) << row.why;
  }
}

}  // namespace
}  // namespace lista::acme
