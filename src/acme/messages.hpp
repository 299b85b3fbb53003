// The ACME resources (RFC 8555 section 7.1) as the client reads them from the
// authority's JSON replies. Unknown members are ignored; a member of the wrong
// JSON type is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lista::acme {

// An RFC 7807 problem document (RFC 8555 section 6.7).
struct Problem {
  std::string type;  // e.g. "urn:ietf:params:acme:error:badNonce"
  std::string detail;
  int status = 0;

  bool is(std::string_view acme_error) const;  // is("badNonce")
  std::string text() const;                    // "type: detail"
};

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

struct Account {
  std::string status;
};

struct Identifier {
  std::string type;
  std::string value;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  Identifier identifier;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string status;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
};

Result<Problem, std::string> parse_problem(std::string_view body);
Result<Directory, std::string> parse_directory(std::string_view body);
Result<Account, std::string> parse_account(std::string_view body);
Result<Challenge, std::string> parse_challenge(std::string_view body);
Result<Authorization, std::string> parse_authorization(std::string_view body);
Result<Order, std::string> parse_order(std::string_view body);

}  // namespace lista::acme
