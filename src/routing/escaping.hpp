// The text escapings that URLs and HTML pages of the router and the static
// files need. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lista::routing {

// Decodes every "%XX" (hexadecimal digits of either case). nullopt when a
// "%" is not followed by two hexadecimal digits. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// The five HTML-significant characters as entities: & < > " ' become
// "&amp;" "&lt;" "&gt;" "&#34;" "&#39;".
std::string html_escape(std::string_view text);

// `name` as a relative URL path for a directory listing: every byte except
// ALPHA, DIGIT and -._~$&+,/:;=@ is written as "%XX" (upper case), and "./"
// is put in front when the part before the first "/" holds a ":" (so that
// "10:30.txt" is not read as a scheme).
std::string escape_relative_href(std::string_view name);

}  // namespace lista::routing
