/*
 * Translates the errno of a failed open or stat into the status code and message of the error
 * reply.
 */
#include "routing/open_error.hpp"

#include <cerrno>

namespace lista::routing {

ErrorReply reply_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {404, kNotFound};
    case EACCES:
    case EPERM:
      return {403, kForbidden};
    default:
      return {500, kInternalError};
  }
}

}  // namespace lista::routing
