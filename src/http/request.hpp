// Request: one HTTP request as the handlers see it, whichever protocol
// (HTTP/1.1 or HTTP/2) carried it. Built by a session, then read-only.
#pragma once

#include <cstdint>
#include <string>

#include "http/headers.hpp"

namespace lista::http {

struct Request {
  std::string method;      // exactly as received (case-sensitive)
  std::string target;      // request-target as received (":path" over HTTP/2)
  std::string path;        // target up to the first '?', still percent-escaped
  std::string raw_query;   // after the first '?' (without it); empty when none
  bool has_query = false;  // the target contained a '?'
  std::string host;        // Host header, or ":authority" over HTTP/2
  Headers headers;
  std::string body;             // the whole request body, at most the body limit
  bool body_too_large = false;  // the body was over the limit and was not read
  int version = 11;             // 10, 11 or 20
  std::string remote_address;   // "ip:port" of the client
  bool tls = false;

  // Splits target into path, raw_query and has_query.
  void set_target(std::string t);
};

}  // namespace lista::http
