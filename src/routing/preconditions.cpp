/*
 * Evaluates conditional request headers against a file's modification time, for a server that
 * sends no entity tags. list_has_star splits comma-separated tag lists, and header_date trims and
 * parses a date header. evaluate_preconditions handles regular files. not_modified_since and
 * if_range_allows are called on their own for directories and for Range requests.
 */
#include "routing/preconditions.hpp"

#include <string_view>

#include "http/http_date.hpp"

namespace lista::routing {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a list of entity tags ("*" or "\"a\", W/\"b\"") matches an existing
// representation that has no entity tag: only the member "*" does.
bool list_has_star(const http::Request& request, std::string_view name) {
  for (std::string_view value : request.headers.values(name)) {
    while (true) {
      const std::size_t comma = value.find(',');
      // The text before each comma is checked, then the rest; a value without a comma is checked
      // once. "\"a\", *" matches on its second member.
      if (trim(value.substr(0, comma)) == "*") return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::int64_t> header_date(const http::Request& request, std::string_view name) {
  const std::string* v = request.headers.find(name);
  if (!v) return std::nullopt;
  return http::parse_http_date(trim(*v));
}

bool is_get_or_head(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

Precondition evaluate_preconditions(const http::Request& request, std::optional<std::int64_t> modified) {
  // 1. If-Match, else 2. If-Unmodified-Since.
  if (request.headers.contains("If-Match")) {
    // An If-Match list without "*" always fails, since no tag from this server can match it.
    if (!list_has_star(request, "If-Match")) return Precondition::kFailed;
  } else if (modified) {
    // A header date counts only when it parses. A file modified after it fails: modified 1000
    // against a date of 999 gives kFailed.
    if (auto since = header_date(request, "If-Unmodified-Since"); since && *modified > *since) {
      return Precondition::kFailed;
    }
  }
  // 3. If-None-Match, else 4. If-Modified-Since.
  if (request.headers.contains("If-None-Match")) {
    if (list_has_star(request, "If-None-Match")) {
      // For any method other than GET or HEAD, a matching If-None-Match is a failure rather than a
      // not-modified answer.
      return is_get_or_head(request) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (not_modified_since(request, modified)) {
    return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool not_modified_since(const http::Request& request, std::optional<std::int64_t> modified) {
  if (!modified || !is_get_or_head(request)) return false;
  auto since = header_date(request, "If-Modified-Since");
  // Equal seconds count as not modified: modified 1000 with a header date of 1000 gives true.
  return since && *modified <= *since;
}

bool if_range_allows(const http::Request& request, std::optional<std::int64_t> modified) {
  const std::string* v = request.headers.find("If-Range");
  if (!v) return true;
  const std::string_view value = trim(*v);
  // An entity tag, strong or weak, can never match because none is sent, so the Range is not
  // honoured.
  if (value.empty() || value.front() == '"' || value.substr(0, 2) == "W/") return false;
  auto date = http::parse_http_date(value);
  // The date must equal the modification time to the second, and the time must be known. A later
  // date does not qualify.
  return date && modified && *date == *modified;
}

}  // namespace lista::routing
