// The text escapings that URLs and HTML pages of the router and the static
// files need. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/escaping.hpp"

namespace lista::routing {

using http::html_escape;
using http::percent_decode;

// `name` as a relative URL path for a directory listing: every byte except
// ALPHA, DIGIT and -._~$&+,/:;=@ is written as "%XX" (upper case), and "./"
// is put in front when the part before the first "/" holds a ":" (so that
// "10:30.txt" is not read as a scheme).
std::string escape_relative_href(std::string_view name);

}  // namespace lista::routing
