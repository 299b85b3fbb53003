// Fuzzes the readers of the certificate authority's JSON replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/json.hpp"
#include "acme/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace lista::acme;
  if (auto doc = parse_json(body); doc.ok()) {
    // Whatever parses must survive quoting of every string it holds.
    for (std::size_t i = 0; i < doc->keys.size(); ++i) {
      (void)json_quote(doc->keys[i]);
      (void)json_quote(doc->values[i].string);
    }
  }
  (void)parse_problem(body);
  (void)parse_directory(body);
  (void)parse_account(body);
  (void)parse_challenge(body);
  (void)parse_authorization(body);
  (void)parse_order(body);
  return 0;
}
