/*
 * Splits a target at its first '?': "/a?b=1?c" gives path "/a", raw_query "b=1?c", has_query true.
 */
#include "http/request.hpp"

namespace lista::http {

void Request::set_target(std::string t) {
  target = std::move(t);
  auto q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    raw_query.clear();
    has_query = false;
  } else {
    path = target.substr(0, q);
    raw_query = target.substr(q + 1);
    has_query = true;
  }
}

}  // namespace lista::http
