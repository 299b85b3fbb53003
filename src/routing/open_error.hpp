// The error reply for a failure to open or inspect a file or directory.
#pragma once

#include <string_view>

namespace lista::routing {

struct ErrorReply {
  int status;
  std::string_view message;
};

inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kInternalError = "500 Internal Server Error";

// ENOENT and ENOTDIR: 404; EACCES and EPERM: 403; anything else (ELOOP,
// ENAMETOOLONG, EMFILE, EIO...): 500.
ErrorReply reply_for_errno(int err);

}  // namespace lista::routing
