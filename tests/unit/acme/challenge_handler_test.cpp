/*
 * Tests ChallengeHandler, the plain-HTTP handler. Requests under the challenge prefix are answered
 * from an Http01Source after a host check. Everything else gets a redirect to HTTPS for GET and
 * HEAD, or a 400 for other methods. serve builds one request, runs it through a fresh handler and
 * collects the status, three headers and the body for table-driven checks.
 */
#include "acme/challenge_handler.hpp"

#include <gtest/gtest.h>

#include <map>

#include "acme/host_policy.hpp"

namespace lista::acme {
namespace {

// Answers like the manager: an allow-list and a fixed set of tokens.
class FakeSource : public Http01Source {
 public:
  // Delegates to an AllowList holding a single lower-case name.
  Result<Ok, std::string> check_host(std::string_view host) const override { return allow_.check(host); }
  Result<std::string, std::string> http01_response(const std::string& token) const override {
    // Counted so tests can show that a refused host never reaches the lookup; mutable because the
    // lookup is const.
    ++lookups;
    auto it = answers_.find(token);
    // An unknown token is an error result, which the handler turns into a 404.
    if (it == answers_.end()) return fail("no entry for \"" + token + "\"");
    return it->second;
  }
  mutable int lookups = 0;

 private:
  AllowList allow_{{"compras.example.org"}};
  std::map<std::string, std::string> answers_{{"tok123", "tok123.thumb"}};
};

struct Served {
  int status;
  std::string location;
  std::string content_type;
  std::string body;
  bool nosniff;
};

Served serve(const std::string& method, const std::string& target, const std::string& host,
             FakeSource* source = nullptr) {
  // Used when the caller passes no source, so the redirect tests need not build one.
  FakeSource fallback;
  ChallengeHandler handler(source ? source : &fallback);
  http::Request req;
  req.method = method;
  req.set_target(target);
  req.host = host;
  http::Reply reply;
  handler.serve(reply, req);
  auto header = [&](const char* name) {
    const std::string* v = reply.headers().find(name);
    // An absent header reads as empty, so comparing with "" asserts that it is missing.
    return v ? *v : std::string();
  };
  return {reply.status(), header("Location"), header("Content-Type"), reply.body(),
          header("X-Content-Type-Options") == "nosniff"};
}

TEST(ChallengeHandler, RedirectTable) {
  const std::string html = "text/html; charset=utf-8";
  struct Row {
    const char* method;
    const char* target;
    const char* host;
    const char* location;
  } rows[] = {
      {"GET", "/a%20b?x=1", "compras.example.org", "https://compras.example.org/a%20b?x=1"},
      {"GET", "/a%20b?x=1", "compras.example.org:8080", "https://compras.example.org:443/a%20b?x=1"},
      {"GET", "/x", "[::1]:8080", "https://[::1]:443/x"},
      {"GET", "/x", "[::1]", "https://[::1]/x"},
      {"GET", "", "compras.example.org", "https://compras.example.org/"},
      {"GET", "/p?", "compras.example.org", "https://compras.example.org/p?"},
      {"GET", "/p#frag", "compras.example.org", "https://compras.example.org/p"},
      {"GET", "/productos", "compras.example.org", "https://compras.example.org/productos"},
      // Without the trailing slash it is not a challenge request.
      {"GET", "/.well-known/acme-challenge", "otro.example",
       "https://otro.example/.well-known/acme-challenge"},
      // Raw bytes above 0x7F are escaped in lower-case hex.
      {"GET", "/caf\xC3\xA9", "compras.example.org", "https://compras.example.org/caf%c3%a9"},
  };
  // When the Host header has a port, it is replaced by an explicit :443; without one, no port is
  // added. Bracketed IPv6 hosts keep their brackets. An empty target becomes "/", an empty query
  // "?" is kept, and a fragment is dropped.
  for (const auto& row : rows) {
    Served s = serve(row.method, row.target, row.host);
    EXPECT_EQ(s.status, 302) << row.target;
    EXPECT_EQ(s.location, row.location) << row.target;
    // Every redirect has status 302 and an HTML content type.
    EXPECT_EQ(s.content_type, html) << row.target;
  }
}

TEST(ChallengeHandler, RedirectBodyForGetOnly) {
  Served get = serve("GET", "/a?x=1&y=<'\">", "compras.example.org");
  // The link in the body escapes &, <, ', " and > as character references.
  EXPECT_EQ(get.body,
            "<a href=\"https://compras.example.org/a?x=1&amp;y=&lt;&#39;&#34;&gt;\">Found</a>.\n\n");
  Served head = serve("HEAD", "/a?x=1", "compras.example.org");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.location, "https://compras.example.org/a?x=1");
  EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
  // HEAD gets the same status and headers but an empty body.
  EXPECT_EQ(head.body, "");
}

TEST(ChallengeHandler, OtherMethodsGetUseHttps) {
  // Method names are case-sensitive: "get" is treated like POST.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    Served s = serve(method, "/insertar", "compras.example.org");
    EXPECT_EQ(s.status, 400) << method;
    EXPECT_EQ(s.body, "Use HTTPS\n") << method;
    // Error replies carry nosniff and no Location header.
    EXPECT_TRUE(s.nosniff) << method;
    EXPECT_EQ(s.location, "") << method;
  }
}

TEST(ChallengeHandler, ChallengeTable) {
  struct Row {
    const char* method;
    const char* target;
    const char* host;
    int status;
    const char* body;
  } rows[] = {
      {"GET", "/.well-known/acme-challenge/tok123", "compras.example.org", 200, "tok123.thumb"},
      // Any method, POST included, is a challenge request under the prefix.
      {"POST", "/.well-known/acme-challenge/tok123", "compras.example.org", 200, "tok123.thumb"},
      // The prefix is matched after percent-decoding.
      {"GET", "/.well-known/acme%2Dchallenge/tok%31%323", "compras.example.org", 200, "tok123.thumb"},
      {"GET", "/.well-known/acme-challenge/tok123", "Compras.Example.ORG", 403, nullptr},
      {"GET", "/.well-known/acme-challenge/tok123", "compras.example.org:80", 403, nullptr},
      {"GET", "/.well-known/acme-challenge/tok123", "otro.example.org", 403, nullptr},
      {"GET", "/.well-known/acme-challenge/unknown", "compras.example.org", 404, nullptr},
      {"GET", "/.well-known/acme-challenge/", "compras.example.org", 404, nullptr},
  };
  // The host must match exactly: mixed case or an explicit :80 is refused with 403 even though the
  // name is allowed. An empty token is a 404.
  for (const auto& row : rows) {
    FakeSource source;
    Served s = serve(row.method, row.target, row.host, &source);
    EXPECT_EQ(s.status, row.status) << row.target << " " << row.host;
    if (row.body) {
      EXPECT_EQ(s.body, row.body);
      // A served key authorization gets no content type of its own.
      EXPECT_EQ(s.content_type, "") << "no headers of its own on a challenge answer";
    } else {
      EXPECT_TRUE(s.nosniff) << "plain-text error reply expected";
      EXPECT_EQ(s.content_type, "text/plain; charset=utf-8");
    }
    if (row.status == 403) {
      // The 403 body quotes the Host header as received.
      EXPECT_NE(s.body.find(std::string("\"") + row.host + "\""), std::string::npos) << s.body;
      EXPECT_EQ(source.lookups, 0) << "a refused host must not reach the lookup";
    }
  }
}

TEST(ChallengeHandler, OnlyChallengeRequestsMayBlock) {
  FakeSource source;
  ChallengeHandler handler(&source);
  http::Request req;
  req.set_target("/.well-known/acme-challenge/x");
  // Only requests under the challenge prefix report that they may block.
  EXPECT_TRUE(handler.may_block(req));
  req.set_target("/productos");
  EXPECT_FALSE(handler.may_block(req));
}

}  // namespace
}  // namespace lista::acme
