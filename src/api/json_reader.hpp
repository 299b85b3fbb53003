// The reader of the insert request body. A small dedicated JSON (RFC 8259)
// reader rather than a general library, because the request has its own
// rules that general readers do not follow:
//  - only the first JSON value is read; what follows it is never examined;
//  - the value is null (accepted, sets nothing) or an object; anything else fails;
//  - nesting deeper than kMaxJsonDepth fails;
//  - member names match exactly first, then without regard to ASCII case;
//    a repeated name is applied each time, so the last occurrence wins;
//  - "producto" takes a string or null; bytes that are not valid UTF-8 and
//    escaped surrogates that do not pair become U+FFFD, one per byte;
//  - "cantidad" takes an integer within int64 (no fraction, no exponent) or null;
//  - other members are skipped once their value is found well-formed.
// No byte-order mark, comments, trailing commas or single quotes. The reader
// keeps its nesting on an explicit stack (no recursion), so hostile input
// cannot exhaust the thread's stack. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/respuesta_producto.hpp"
#include "common/result.hpp"

namespace lista::api {

inline constexpr std::size_t kMaxJsonDepth = 10000;

// Why a body was refused: the byte offset where reading stopped and a short
// English reason, for logs and tests.
struct JsonError {
  std::size_t offset = 0;
  std::string_view reason;
};

Result<RespuestaProducto, JsonError> readRespuestaProducto(std::string_view body);

}  // namespace lista::api
