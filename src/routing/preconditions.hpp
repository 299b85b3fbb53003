// Conditional requests on a file (RFC 9110 section 13.2.2) for a server that
// sends no entity tags: an If-Match or If-None-Match list can only match
// through "*", and dates compare with the modification time in whole seconds.
// Header dates that cannot be parsed are ignored. Pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "http/request.hpp"

namespace lista::routing {

enum class Precondition {
  kProceed,      // serve the file
  kNotModified,  // 304
  kFailed,       // 412
};

// `modified` is the file's modification time in whole seconds since the
// epoch, or nullopt when unknown (a zero time), in which case the date
// conditions are ignored.
Precondition evaluate_preconditions(const http::Request& request, std::optional<std::int64_t> modified);

// If-Modified-Since on its own, as for directories: true when a GET or HEAD
// carries a valid date not earlier than `modified`.
bool not_modified_since(const http::Request& request, std::optional<std::int64_t> modified);

// Whether a Range header may be honoured: true without If-Range; with one,
// only when it is a valid date equal to `modified` (an entity tag never
// matches, having none).
bool if_range_allows(const http::Request& request, std::optional<std::int64_t> modified);

}  // namespace lista::routing
