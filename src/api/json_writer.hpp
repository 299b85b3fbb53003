// The writer of the list reply: renders a DataWrapper as compact JSON, with
// the escaping that keeps the document safe inside HTML (<, >, & and
// U+2028/U+2029 escaped) and valid UTF-8 whatever the stored names hold.
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/lista.hpp"

namespace lista::api {

// Appends `text` as a JSON string, quotes included: \" \\ \b \f \n \r \t,
// other controls as \u00xx (lower-case hex), \u003c \u003e \u0026,
// \u2028 \u2029, and \ufffd for each byte that is not part of valid UTF-8.
// Everything else, "/" and other non-ASCII characters included, is written as is.
void appendJsonString(std::string& out, std::string_view text);

// {"productos":[...]} or {"productos":null}, then one line feed. Fails when
// a product's Fecha has no JSON form (year outside 0..9999, offset of 24 h
// or more); the text then names the value's type and ends with the reason.
Result<std::string, std::string> renderDataWrapper(const DataWrapper& data);

}  // namespace lista::api
