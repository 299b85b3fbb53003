// Escapings shared by every handler that reads request paths or writes HTML
// or Location values. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lista::http {

// Decodes every "%XX" (hexadecimal digits of either case). nullopt when a
// "%" is not followed by two hexadecimal digits. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// The five HTML-significant characters as entities: & < > " ' become
// "&amp;" "&lt;" "&gt;" "&#34;" "&#39;".
std::string html_escape(std::string_view text);

}  // namespace lista::http
