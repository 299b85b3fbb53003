/*
 * Tests Router, which picks a handler by matching the percent-decoded request path against
 * registered patterns. It also redirects unclean paths and reports whether the chosen handler may
 * block. Every handler writes its own name into the reply body, so a test reads which one answered
 * from the body alone. The serve helper builds a fresh Reply for each call, so one request's
 * status and headers never carry into the next.
 */
#include "routing/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.hpp"

namespace lista::routing {
namespace {

using testing::body_of;
using testing::header_or_empty;
using testing::make_request;

// A handler that writes its own name, so a test sees which one answered.
std::shared_ptr<http::Handler> named(std::string name, bool may_block) {
  // FunctionHandler pairs the callback with may_block, the flag that Router::may_block later
  // reports for the matched route. The name is captured by value, so the handler keeps its own
  // copy.
  return std::make_shared<http::FunctionHandler>(
      [name](http::Reply& reply, const http::Request&) { reply.write(name); }, may_block);
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The catch-all is registered first, as the service does: order must not matter.
    mux.handle("/", named("fs", false));
    // The two exact patterns are marked blocking and the catch-all is not, which
    // MayBlockFollowsTheChosenHandler relies on.
    mux.handle("/productos", named("GetDatos", true));
    mux.handle("/insertar", named("InsertarProducto", true));
  }
  http::Reply serve(const std::string& method, const std::string& target) {
    http::Reply reply;
    mux.serve(reply, make_request(method, target));
    return reply;
  }
  Router mux;
};

TEST_F(RouterTest, ChoosesHandlerByDecodedSegments) {
  struct Case {
    const char* target;
    const char* handler;
  };
  // "%73" and "%70" decode to letters of "productos", so those targets reach GetDatos, and the
  // query string plays no part in matching.
  const Case cases[] = {
      {"/productos", "GetDatos"},
      {"/productos?x=1", "GetDatos"},
      {"/producto%73", "GetDatos"},
      {"/%70roductos", "GetDatos"},
      {"/insertar", "InsertarProducto"},
      {"/productos/", "fs"},  // exact patterns do not match below themselves
      {"/productos/x", "fs"},
      {"/productosx", "fs"},
      {"/productos%2F", "fs"},  // an escaped slash belongs to the segment
      {"/", "fs"},
      {"/index.html", "fs"},
      {"/a/b%20c", "fs"},
      {"/producto%7", "fs"},  // a broken escape matches no decoded name
  };
  for (const auto& c : cases) {
    http::Reply reply = serve("GET", c.target);
    // Every target reaches some handler with 200, because the catch-all takes whatever no exact
    // pattern matches.
    EXPECT_EQ(reply.status(), 200) << c.target;
    EXPECT_EQ(reply.body(), c.handler) << c.target;
  }
}

TEST_F(RouterTest, EveryMethodReachesTheSameHandler) {
  // Routing ignores the method entirely, even the lower-case "get".
  for (const char* method : {"GET", "POST", "DELETE", "get", "OPTIONS"}) {
    EXPECT_EQ(serve(method, "/productos").body(), "GetDatos") << method;
    EXPECT_EQ(serve(method, "/insertar").body(), "InsertarProducto") << method;
  }
}

TEST_F(RouterTest, UncleanPathsGetTemporaryRedirect) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
    const char* content_type;
    const char* body;
  };
  // The Location is the cleaned path with the original query appended, and an empty query is
  // dropped. GET and HEAD get an HTML content type, but only GET gets the link body, with the
  // location HTML-escaped (& as &amp;, ' as &#39;, " as &#34;). POST and PUT get neither a content
  // type nor a body.
  const Case cases[] = {
      {"GET", "//productos", "/productos", "text/html; charset=utf-8",
       "<a href=\"/productos\">Temporary Redirect</a>.\n\n"},
      {"GET", "/x/../productos", "/productos", "text/html; charset=utf-8",
       "<a href=\"/productos\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "//productos", "/productos", "text/html; charset=utf-8", ""},
      {"POST", "//insertar", "/insertar", "", ""},
      {"PUT", "/./insertar", "/insertar", "", ""},
      {"GET", "/a//b%20c", "/a/b%20c", "text/html; charset=utf-8",
       "<a href=\"/a/b%20c\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a/./b/", "/a/b/", "text/html; charset=utf-8",
       "<a href=\"/a/b/\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a/.", "/a", "text/html; charset=utf-8", "<a href=\"/a\">Temporary Redirect</a>.\n\n"},
      {"GET", "/..", "/", "text/html; charset=utf-8", "<a href=\"/\">Temporary Redirect</a>.\n\n"},
      {"GET", "//productos?q=1&r='<x>\"", "/productos?q=1&r='<x>\"", "text/html; charset=utf-8",
       "<a href=\"/productos?q=1&amp;r=&#39;&lt;x&gt;&#34;\">Temporary Redirect</a>.\n\n"},
      {"GET", "//productos?", "/productos", "text/html; charset=utf-8",
       "<a href=\"/productos\">Temporary Redirect</a>.\n\n"},
  };
  for (const auto& c : cases) {
    http::Reply reply = serve(c.method, c.target);
    EXPECT_EQ(reply.status(), 307) << c.method << " " << c.target;
    EXPECT_EQ(header_or_empty(reply, "Location"), c.location) << c.target;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), c.content_type) << c.method << " " << c.target;
    EXPECT_EQ(reply.body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, MayBlockFollowsTheChosenHandler) {
  // may_block resolves the route with decoding, so "/producto%73" counts as blocking, while
  // "/app.js" lands on the non-blocking catch-all.
  EXPECT_TRUE(mux.may_block(make_request("GET", "/productos")));
  EXPECT_TRUE(mux.may_block(make_request("POST", "/producto%73")));
  EXPECT_FALSE(mux.may_block(make_request("GET", "/app.js")));
  EXPECT_FALSE(mux.may_block(make_request("GET", "//productos"))) << "a redirect runs no handler";
}

// For patterns ending in "/", the longest matching prefix beats "/". Registering "/static/" again
// replaces its handler rather than adding a second one. "/staticx" is not under "/static/", so it
// goes to the root.
TEST(Router, LongerSubtreeWinsAndReRegistrationReplaces) {
  Router mux;
  mux.handle("/static/", named("static", false));
  mux.handle("/", named("root", false));
  mux.handle("/static/", named("static2", false));
  http::Reply a;
  mux.serve(a, make_request("GET", "/static/x.css"));
  EXPECT_EQ(a.body(), "static2");
  http::Reply b;
  mux.serve(b, make_request("GET", "/staticx"));
  EXPECT_EQ(b.body(), "root");
}

TEST(Router, NoMatchingPatternIsNotFound) {
  Router mux;
  mux.handle("/productos", named("GetDatos", true));
  http::Reply reply;
  // Without a catch-all, an unmatched path answers 404 with a plain-text body and no handler runs.
  mux.serve(reply, make_request("GET", "/otro"));
  EXPECT_EQ(reply.status(), 404);
  EXPECT_EQ(body_of(reply), "404 page not found\n");
}

}  // namespace
}  // namespace lista::routing
