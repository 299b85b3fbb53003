// Lexical cleaning of URL paths, shared by the router and the static files.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lista::routing {

// The shortest path equivalent to `path` by purely lexical processing: an
// empty path becomes "/", a missing leading "/" is added, runs of "/" become
// one, "." segments are removed, each ".." removes itself and the segment
// before it (at the root it is simply dropped), and a trailing "/" of the
// input is kept. Escapes are not interpreted: "%2e%2e" is an ordinary name.
std::string clean_path(std::string_view path);

}  // namespace lista::routing
