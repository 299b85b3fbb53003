/*
 * Normalises a URL path lexically. A fast scan returns input that is already clean unchanged; any
 * other input is split at every "/" into a stack of segments, where "." and empty segments are
 * skipped and ".." pops one. The stack is then rejoined with single slashes.
 */
#include "routing/clean_path.hpp"

#include <vector>

namespace lista::routing {

namespace {
// Starts with "/" and has no empty, "." or ".." segment (a final "/" aside).
bool already_clean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = slash + 1;
  }
  return true;
}
}  // namespace

std::string clean_path(std::string_view path) {
  // A clean path is copied as it is, without building the segment vector.
  if (already_clean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // The "<=" makes the loop also visit the piece after the last "/", which may be empty: "a/b"
  // gives "a" and "b", and "a/" gives "a" and "".
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // The input cannot be empty here, because an empty input leaves out empty and returns above.
  // Trace: "/a/b/../" pushes a and b, pops b, builds "/a", then keeps the final "/" to give "/a/".
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace lista::routing
