// Reading the authority's problem documents.
#include "acme/messages.hpp"

#include <gtest/gtest.h>

namespace lista::acme {
namespace {

// The status is kept only when it is a non-negative whole number that fits an int. Too large,
// fractional, negative or absent values give 0, while the document itself still parses.
TEST(Problem, StatusIsKeptOnlyWhenItIsAnHttpStatus) {
  struct Case {
    const char* body;
    int status;
    const char* why;
  };
  const Case cases[] = {
      {R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"x","status":400})", 400, "the usual case"},
      {R"({"type":"t","detail":"x","status":4e32})", 0, "beyond int: once undefined behaviour"},
      {R"({"type":"t","detail":"x","status":400.5})", 0, "a fraction"},
      {R"({"type":"t","detail":"x","status":-1})", 0, "negative"},
      {R"({"type":"t","detail":"x"})", 0, "absent"},
  };
  for (const auto& c : cases) {
    auto p = parse_problem(c.body);
    ASSERT_TRUE(p.ok()) << c.why;
    EXPECT_EQ(p->status, c.status) << c.why;
  }
  // is() takes the bare error name and still matches the full urn:ietf:params:acme:error type.
  EXPECT_TRUE(parse_problem(R"({"type":"urn:ietf:params:acme:error:badNonce"})")->is("badNonce"));
}

}  // namespace
}  // namespace lista::acme
