/*
 * Chooses a handler for a request by comparing its path, segment by segment after
 * percent-decoding, with registered exact and subtree patterns. handle() stores each pattern with
 * its decoded segments. serve() first requires a clean path and redirects anything else; it then
 * asks match(), which prefers an exact route and otherwise the subtree with the most segments.
 * may_block() makes the same choice without serving, so both agree on which handler answers.
 */
#include "routing/router.hpp"

#include <algorithm>

#include "routing/clean_path.hpp"
#include "routing/escaping.hpp"

namespace lista::routing {
namespace {

// Segments of a path that starts with "/", each percent-decoded (a segment
// with a broken escape is kept as received, so it matches no decoded name).
// "/a/b/" gives {"a", "b", ""}; "/" gives {""}.
std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  // Index 1 skips the leading "/" that patterns and clean paths start with.
  std::size_t i = 1;
  while (true) {
    std::size_t slash = path.find('/', i);
    // With no further "/", the length is npos, which means the rest of the path.
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    auto decoded = percent_decode(seg);
    // A segment that fails to decode is kept raw, so "%zz" can only equal a pattern segment that
    // also failed to decode.
    out.push_back(decoded ? std::move(*decoded) : std::string(seg));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// 307 to the clean path; a client repeats the same method and body there.
void redirect_to_clean(http::Reply& reply, const http::Request& request, const std::string& clean) {
  std::string location = clean;
  if (!request.raw_query.empty()) {
    location += '?';
    location += request.raw_query;
  }
  reply.headers().set("Location", location);
  // HEAD gets the Content-Type but no body. Other methods than GET and HEAD get only the Location
  // and the status.
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") {
    reply.headers().set("Content-Type", "text/html; charset=utf-8");
  }
  reply.set_status(307);
  if (get) {
    reply.write("<a href=\"");
    reply.write(html_escape(location));
    reply.write("\">");
    reply.write(http::status_text(307));
    reply.write("</a>.\n\n");
  }
}

}  // namespace

void Router::handle(std::string pattern, std::shared_ptr<http::Handler> handler) {
  Route route;
  // A trailing "/" marks a subtree. Its decoded segments end in "", which is then dropped, so
  // "/api/" stores {"api"} and "/" stores {}.
  route.subtree = !pattern.empty() && pattern.back() == '/';
  route.segments = decoded_segments(pattern.empty() ? "/" : pattern);
  if (route.subtree) route.segments.pop_back();
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  // A pattern with identical text is replaced in place, so no pattern appears twice in routes_.
  for (auto& r : routes_) {
    if (r.pattern == route.pattern) {
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

namespace {
// Whether the path's first segments are `want`, and how many segments it has.
// For paths without escapes: nothing is copied.
bool starts_with_segments(std::string_view path, const std::vector<std::string>& want, std::size_t& count) {
  count = 0;
  bool same = true;
  std::size_t i = 1;
  while (true) {
    std::size_t slash = path.find('/', i);
    const std::string_view seg = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    // After a mismatch the loop still runs to the end, because count must hold the full number of
    // segments for the exact-match test.
    if (count < want.size() && want[count] != seg) same = false;
    ++count;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  // This fails when the path is shorter than want: "/a" against {"a","b"} gives a count of 1.
  return same && count >= want.size();
}
}  // namespace

http::Handler* Router::match(const std::string& clean) const {
  // Without a "%", decoding changes no segment, so raw slices are compared and nothing is
  // allocated.
  if (clean.find('%') == std::string::npos) {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
      std::size_t count = 0;
      if (!starts_with_segments(clean, r.segments, count)) continue;
      if (!r.subtree) {
        // An exact route returns at once, which is how it beats any subtree whatever the order of
        // registration.
        if (count == r.segments.size()) return r.handler.get();
        continue;
      }
      // A subtree needs at least one segment beyond its own. For "/api/" ({"api"}), "/api/" has
      // count 2 and matches, as does "/api/x", but "/api" has count 1 and does not.
      if (count <= r.segments.size()) continue;
      // On a tie the earlier route stays; only a strictly longer subtree replaces it.
      if (!best || r.segments.size() > best->segments.size()) best = &r;
    }
    return best ? best->handler.get() : nullptr;
  }
  const std::vector<std::string> segs = decoded_segments(clean);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!r.subtree) {
      if (r.segments == segs) return r.handler.get();
      continue;
    }
    // This is the same rule on decoded segments: the path must go beyond the subtree's own
    // segments.
    if (segs.size() <= r.segments.size()) continue;
    if (!std::equal(r.segments.begin(), r.segments.end(), segs.begin())) continue;
    if (!best || r.segments.size() > best->segments.size()) best = &r;
  }
  return best ? best->handler.get() : nullptr;
}

void Router::serve(http::Reply& reply, const http::Request& request) {
  const std::string clean = clean_path(request.path);
  // Any difference redirects: "/a//b" goes to "/a/b", and "/a/./" goes to "/a/".
  if (clean != request.path) {
    redirect_to_clean(reply, request, clean);
    return;
  }
  if (http::Handler* h = match(clean)) {
    h->serve(reply, request);
    return;
  }
  http::error_reply(reply, 404, "404 page not found");
}

bool Router::may_block(const http::Request& request) const {
  const std::string clean = clean_path(request.path);
  // A path that would be redirected runs no handler, so it cannot block.
  if (clean != request.path) return false;
  const http::Handler* h = match(clean);
  return h != nullptr && h->may_block(request);
}

}  // namespace lista::routing
